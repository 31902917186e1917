#include "services/rtsp/h264_encoder.h"

#include <gst/gst.h>

#include <algorithm>
#include <cmath>

namespace {

const H264Encoder kPreference[] = {H264Encoder::V4l2, H264Encoder::X264, H264Encoder::OpenH264};

const double kReferenceBitrate = 4e6;  // at 1920x1080, 30 frames a second
const double kReferencePixelRate = 1920.0 * 1080.0 * 30.0;
const int kLowestBitrate = 250000, kHighestBitrate = 40000000;

}  // namespace

const char* h264EncoderElement(H264Encoder encoder)
{
    switch (encoder) {
    case H264Encoder::V4l2:
        return "v4l2h264enc";
    case H264Encoder::X264:
        return "x264enc";
    case H264Encoder::OpenH264:
        return "openh264enc";
    case H264Encoder::None:
        break;
    }
    return "";
}

H264Encoder chooseH264Encoder(const std::function<bool(const char*)>& present)
{
    for (H264Encoder encoder : kPreference)
        if (present(h264EncoderElement(encoder)))
            return encoder;
    return H264Encoder::None;
}

H264Encoder installedH264Encoder()
{
    gst_init(nullptr, nullptr);
    return chooseH264Encoder([](const char* element) {
        GstElementFactory* factory = gst_element_factory_find(element);
        if (factory)
            gst_object_unref(factory);
        return factory != nullptr;
    });
}

QByteArray h264EncoderLaunch(H264Encoder encoder)
{
    switch (encoder) {
    case H264Encoder::V4l2:
        return "v4l2h264enc name=encoder";
    case H264Encoder::X264:
        // zerolatency leaves out B-frames and look-ahead, which would hold frames back; it
        // also splits each picture into a slice per thread, which ffmpeg's RTSP client (and
        // so the recorders and Home Assistant built on it) decodes as corrupt pictures until
        // the next key frame: one thread, one slice. superfast keeps that thread within half
        // a core at 1080p30.
        return "x264enc name=encoder tune=zerolatency speed-preset=superfast threads=1";
    case H264Encoder::OpenH264:
        return "openh264enc name=encoder usage-type=camera rate-control=bitrate complexity=low";
    case H264Encoder::None:
        break;
    }
    return QByteArray();
}

std::vector<std::pair<QByteArray, QByteArray>> h264RateProperties(H264Encoder encoder,
                                                                  int bitsPerSecond,
                                                                  int keyframeFrames)
{
    const QByteArray bits = QByteArray::number(bitsPerSecond);
    const QByteArray frames = QByteArray::number(std::max(1, keyframeFrames));
    switch (encoder) {
    case H264Encoder::V4l2:
        return {{"extra-controls", "controls,video_bitrate=" + bits + ",video_gop_size=" +
                                       frames + ",h264_i_frame_period=" + frames}};
    case H264Encoder::X264:
        // x264enc counts kbit/s.
        return {{"bitrate", QByteArray::number((bitsPerSecond + 500) / 1000)},
                {"key-int-max", frames}};
    case H264Encoder::OpenH264:
        return {{"bitrate", bits}, {"gop-size", frames}};
    case H264Encoder::None:
        break;
    }
    return {};
}

int defaultH264Bitrate(int width, int height, double fps)
{
    const double rate = fps > 0 ? fps : 30.0;
    const double bits = kReferenceBitrate * (double(width) * height * rate) / kReferencePixelRate;
    return int(std::clamp(std::round(bits), double(kLowestBitrate), double(kHighestBitrate)));
}
