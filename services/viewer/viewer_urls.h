#pragma once
// The URLs a start-up line gives for an HTTP server: ones a browser can open. A server on one
// address is reached there; one on every address (0.0.0.0, ::) is not reached at 0.0.0.0, but
// at this machine's host name and at each of its addresses.

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

// For a server listening on address (IPv4 or IPv6 text) and port: the address's URL, or for
// every address the host name's URL (when there is one) and then one per address of the
// family the server takes (IPv4 for 0.0.0.0; both for ::), loopback and link-local ones left
// out. Never empty: with nothing else, the loopback URL.
QStringList viewerUrls(const QString& address, quint16 port, bool https, const QString& hostName,
                       const QList<QHostAddress>& addresses);
// The same with this machine's host name and interface addresses.
QStringList viewerUrls(const QString& address, quint16 port, bool https);
