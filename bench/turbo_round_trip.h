#pragma once
// The reference round trip: an RGB8 frame to a 4:2:0 JPEG at quality 50 and back, with the
// TurboJPEG API, single-threaded, default flags.

#include <string>

class TurboRoundTrip {
public:
    TurboRoundTrip();
    ~TurboRoundTrip();
    TurboRoundTrip(const TurboRoundTrip&) = delete;
    TurboRoundTrip& operator=(const TurboRoundTrip&) = delete;

    // Compresses rgb (width x height RGB8, rows without gaps) and decompresses the result into
    // out (3 x width x height bytes, owned by the caller). jpegBytes gets the compressed
    // length. False with why on a library error. The compressed buffer is kept between calls,
    // sized once for the worst case, as a program that codes a stream of frames would.
    bool run(const unsigned char* rgb, int width, int height, unsigned char* out,
             unsigned long* jpegBytes, std::string* why);

private:
    void* compressor_;               // tjhandle
    void* decompressor_;             // tjhandle
    unsigned char* jpeg_ = nullptr;  // from tjAlloc
    unsigned long capacity_ = 0;     // bytes at jpeg_
};
