#pragma once
// The board's name (--name), by which the outbound publishers tell boards apart: it is part of
// every MQTT topic and NATS subject the board publishes on, so it is kept to characters that
// are plain in both (and in Home Assistant's object ids): ASCII letters, digits, '-' and '_'.

#include <QString>

// What is wrong with name as a board name, or an empty text when it is one.
QString boardNameProblem(const QString& name);

// The default name: the host name up to its first dot (a host name's labels hold letters,
// digits and hyphens only), or "oculet" when that is empty or still not a board name.
QString defaultBoardName();
