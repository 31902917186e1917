/*
 * Turns a listening address into browser URLs: the shorter overload reads this machine's host name
 * and addresses, and the longer one picks from what it is given, so its choice depends on its
 * arguments alone.
 */
#include "services/viewer/viewer_urls.h"

#include <QHostInfo>
#include <QNetworkInterface>

namespace {

QString url(bool https, const QString& host, quint16 port)
{
    return QStringLiteral("%1://%2:%3/")
        .arg(https ? QStringLiteral("https") : QStringLiteral("http"), host)
        .arg(port);
}

QString shown(const QHostAddress& address)
{
    return address.protocol() == QAbstractSocket::IPv6Protocol
               ? QStringLiteral("[%1]").arg(address.toString())
               : address.toString();
}

}  // namespace

QStringList viewerUrls(const QString& address, quint16 port, bool https, const QString& hostName,
                       const QList<QHostAddress>& addresses)
{
    const QHostAddress host(address);
    const bool anyIPv4 = host == QHostAddress(QHostAddress::AnyIPv4);
    const bool anyIPv6 = host == QHostAddress(QHostAddress::AnyIPv6);
    if (!anyIPv4 && !anyIPv6)
        return {url(https, shown(host), port)};
    QStringList urls;
    // "localhost" says nothing another machine could use.
    if (!hostName.isEmpty() && hostName != QLatin1String("localhost"))
        urls << url(https, hostName, port);
    for (const QHostAddress& a : addresses) {
        if (a.isLoopback() || a.isLinkLocal())
            continue;
        if (anyIPv4 && a.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        const QString u = url(https, shown(a), port);
        if (!urls.contains(u))
            urls << u;
    }
    // Reached when there is no usable name and the filters dropped each address; url() adds no
    // brackets, so the IPv6 literal carries its own.
    if (urls.isEmpty())
        urls << url(https, anyIPv4 ? QStringLiteral("127.0.0.1") : QStringLiteral("[::1]"), port);
    return urls;
}

QStringList viewerUrls(const QString& address, quint16 port, bool https)
{
    return viewerUrls(address, port, https, QHostInfo::localHostName(),
                      QNetworkInterface::allAddresses());
}
