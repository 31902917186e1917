/*
 * Turns the text of the RTSP options into RtspSettings. An empty result means the value was taken;
 * otherwise the text says what is wrong. The port, address and bitrate are checked before they are
 * stored, so a refused value leaves the earlier setting as it was.
 */
#include "services/rtsp/rtsp_settings.h"

#include "options/seconds_option.h"

#include <QHostAddress>

namespace {

const int kLowestKbps = 100, kHighestKbps = 100000;
const double kShortestKeyframe = 0.1, kLongestKeyframe = 60;

}  // namespace

QString parseRtspPort(const QString& text, RtspSettings* settings)
{
    bool ok = false;
    const uint port = text.toUInt(&ok);
    // Zero is refused because RtspSettings::enabled() reads port 0 as no RTSP at all.
    if (!ok || port < 1 || port > 65535)
        return QStringLiteral("--rtsp takes a port from 1 to 65535, not '%1'").arg(text);
    settings->port = quint16(port);
    return QString();
}

QString parseRtspAddress(const QString& text, RtspSettings* settings)
{
    QHostAddress address;
    // setAddress() takes numeric addresses and looks up no names, so "localhost" is refused.
    if (!address.setAddress(text))
        return QStringLiteral("--rtsp-address takes an IPv4 or IPv6 address, not '%1'").arg(text);
    settings->address = text;
    return QString();
}

QString parseH264Bitrate(const QString& text, RtspSettings* settings)
{
    bool ok = false;
    const int kbps = text.toInt(&ok);
    if (!ok || kbps < kLowestKbps || kbps > kHighestKbps)
        return QStringLiteral("--h264-bitrate takes kbit/s from %1 to %2, not '%3'")
            .arg(kLowestKbps)
            .arg(kHighestKbps)
            .arg(text);
    // The upper limit also keeps this within an int: 100000 kbit/s becomes 100000000.
    settings->bitrate = kbps * 1000;
    return QString();
}

QString parseH264Keyframe(const QString& text, RtspSettings* settings)
{
    return parseSecondsInRange(QStringLiteral("--h264-keyframe"), text, kShortestKeyframe,
                               kLongestKeyframe, &settings->keyframeSeconds);
}
