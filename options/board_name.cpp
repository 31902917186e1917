#include "options/board_name.h"

#include <QSysInfo>

namespace {

bool isNameCharacter(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
           u == '_';
}

}  // namespace

QString boardNameProblem(const QString& name)
{
    if (name.isEmpty())
        return QStringLiteral("--name must not be empty");
    for (const QChar c : name)
        if (!isNameCharacter(c))
            return QStringLiteral("--name takes letters, digits, '-' and '_' only, not '%1'")
                .arg(name);
    return QString();
}

QString defaultBoardName()
{
    const QString host = QSysInfo::machineHostName().section(QLatin1Char('.'), 0, 0);
    return boardNameProblem(host).isEmpty() ? host : QStringLiteral("oculet");
}
