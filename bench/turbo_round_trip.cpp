#include "bench/turbo_round_trip.h"

#include <turbojpeg.h>

namespace {
constexpr int kQuality = 50;
}

TurboRoundTrip::TurboRoundTrip() : compressor_(tjInitCompress()), decompressor_(tjInitDecompress())
{}

TurboRoundTrip::~TurboRoundTrip()
{
    tjFree(jpeg_);
    if (compressor_)
        tjDestroy(compressor_);
    if (decompressor_)
        tjDestroy(decompressor_);
}

bool TurboRoundTrip::run(const unsigned char* rgb, int width, int height, unsigned char* out,
                         unsigned long* jpegBytes, std::string* why)
{
    if (!compressor_ || !decompressor_) {
        *why = "cannot create the TurboJPEG handles";
        return false;
    }
    const unsigned long needed = tjBufSize(width, height, TJSAMP_420);
    if (needed == static_cast<unsigned long>(-1)) {
        *why = tjGetErrorStr2(nullptr);
        return false;
    }
    if (capacity_ < needed) {
        tjFree(jpeg_);
        jpeg_ = tjAlloc(static_cast<int>(needed));
        capacity_ = jpeg_ ? needed : 0;
        if (!jpeg_) {
            *why = "no memory for the JPEG buffer";
            return false;
        }
    }

    unsigned long size = capacity_;
    if (tjCompress2(compressor_, rgb, width, 0, height, TJPF_RGB, &jpeg_, &size, TJSAMP_420,
                    kQuality, 0) != 0) {
        *why = tjGetErrorStr2(compressor_);
        return false;
    }
    if (size > capacity_)  // the library grew the buffer; it owns the new one
        capacity_ = size;
    if (tjDecompress2(decompressor_, jpeg_, size, out, width, 0, height, TJPF_RGB, 0) != 0) {
        *why = tjGetErrorStr2(decompressor_);
        return false;
    }
    *jpegBytes = size;
    return true;
}
