#include "codec/frame_decode.h"

#include "codec/block_codec.h"
#include "codec/colour.h"
#include "codec/compressed_frame.h"
#include "codec/container.h"
#include "codec/tables.h"
#include "codec/worker_pool.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

bool read_container_streams(const unsigned char* container, unsigned long length,
                            unsigned long* yLength, unsigned long* cbLength,
                            unsigned long* crLength)
{
    if (length < CONTAINER_HEADER_BYTES)
        return false;
    read_container_header(container, yLength, cbLength, crLength);
    // Each length is below 2^32, so the sum cannot wrap in 64 bits (long may have 32).
    return CONTAINER_HEADER_BYTES + uint64_t{*yLength} + *cbLength + *crLength <= length &&
           *yLength <= INT_MAX && *cbLength <= INT_MAX && *crLength <= INT_MAX;
}

namespace {

// One plane's stream and where its block columns start in it.
struct PlaneStream {
    int width, height;
    unsigned char* plane;
    const signed char* stream;
    int length;
    int afterFirst = 0;        // position after the first tile's block
    std::vector<int> starts;   // of each block column
    int columns() const { return width / 8; }
    int rows() const { return height / 8; }
};

struct ColumnRange {
    int plane;
    int first, end;  // block columns
};

}  // namespace

// The first tile of each plane is decoded first, on this thread; then, with a pool, a quick
// pass over each stream finds where its block columns start, and ranges of columns are decoded
// side by side.
void decode_container_planes(const unsigned char* container, unsigned long yLength,
                             unsigned long cbLength, unsigned long crLength, int width,
                             int height, int* quant, unsigned char* y, unsigned char* cb,
                             unsigned char* cr, FirstTileDecoding* first_tiles, WorkerPool* pool)
{
    const size_t lumaBytes = size_t(width) * size_t(height);
    std::memset(y, 0, lumaBytes);
    std::memset(cb, 128, lumaBytes / 4);
    std::memset(cr, 128, lumaBytes / 4);

    const signed char* streams = reinterpret_cast<const signed char*>(container) +
                                      CONTAINER_HEADER_BYTES;
    PlaneStream planes[3] = {
        {width, height, y, streams, static_cast<int>(yLength), 0, {}},
        {width / 2, height / 2, cb, streams + yLength, static_cast<int>(cbLength), 0, {}},
        {width / 2, height / 2, cr, streams + yLength + cbLength, static_cast<int>(crLength), 0, {}},
    };
    for (int k = 0; k < 3; ++k) {
        PlaneStream& p = planes[k];
        FirstTileDecoding* const first = first_tiles ? &first_tiles[k] : nullptr;
        if (first)
            first->present = false;
        if (p.columns() > 0 && p.rows() > 0)
            p.afterFirst = inv_dct_tiles(p.width, p.height, p.plane, p.stream, p.length, 0, 0, 1,
                                         quant, first);
    }
    if (!pool) {
        for (PlaneStream& p : planes)
            inv_dct_tiles(p.width, p.height, p.plane, p.stream, p.length, p.afterFirst, 1,
                          p.columns() * p.rows(), quant, nullptr);
        return;
    }

    // Allocated here: a task must not throw on a worker thread.
    for (PlaneStream& p : planes)
        p.starts.resize(p.columns() > 0 ? p.columns() : 1);
    run_tasks(pool, 3, [&](int k) {
        PlaneStream& p = planes[k];
        find_block_columns(p.width, p.height, p.stream, p.length, p.starts.data());
    });
    // The luma plane holds two thirds of the tiles.
    const int pieces = task_count(pool);
    std::vector<ColumnRange> ranges;
    for (int k = 0; k < 3; ++k) {
        const int columns = planes[k].rows() > 0 ? planes[k].columns() : 0;
        int share = k == 0 ? pieces - pieces / 3 : pieces / 6;
        share = share < 1 ? 1 : (share > columns ? columns : share);
        for (int s = 0; s < share; ++s)
            ranges.push_back({k, columns * s / share, columns * (s + 1) / share});
    }
    run_tasks(pool, static_cast<int>(ranges.size()), [&](int k) {
        const ColumnRange& r = ranges[k];
        const PlaneStream& p = planes[r.plane];
        const int first = r.first * p.rows();
        inv_dct_tiles(p.width, p.height, p.plane, p.stream, p.length,
                      first == 0 ? p.afterFirst : p.starts[r.first], first == 0 ? 1 : first,
                      r.end * p.rows(), quant, nullptr);
    });
}

bool decode_container_rgb(const unsigned char* container, unsigned long yLength,
                          unsigned long cbLength, unsigned long crLength, int width, int height,
                          unsigned char* rgb, WorkerPool* pool)
{
    const size_t luma = size_t(width) * size_t(height);
    using Buffer = std::unique_ptr<unsigned char, decltype(&std::free)>;
    const Buffer planes(static_cast<unsigned char*>(std::malloc(luma + luma / 2 + 1)), &std::free);
    if (!planes)
        return false;
    unsigned char* const y = planes.get();
    unsigned char* const cb = y + luma;
    unsigned char* const cr = cb + luma / 4;
    int quant[64];
    std::memcpy(quant, luminance_quant_table, sizeof quant);
    decode_container_planes(container, yLength, cbLength, crLength, width, height, quant, y, cb,
                            cr, nullptr, pool);
    ycbcr_to_rgb(y, cb, cr, width, height, rgb);
    return true;
}

int decode_frame_rgb(const unsigned char* frame, unsigned long length, int width, int height,
                     unsigned char* rgb)
{
    if (width < 8 || height < 8 || width % 2 != 0 || height % 2 != 0 ||
        3LL * width * height > INT_MAX)
        return FRAME_BAD_SIZE;

    unsigned long decodedLength = 0;
    const std::unique_ptr<unsigned char, decltype(&std::free)> decoded(
        huffman_decompress(frame, length, &decodedLength), &std::free);
    if (!decoded)
        return FRAME_NOT_DECOMPRESSED;
    unsigned long yLength = 0, cbLength = 0, crLength = 0;
    if (!read_container_streams(decoded.get(), decodedLength, &yLength, &cbLength, &crLength))
        return FRAME_CONTAINER_SHORT;
    if (!decode_container_rgb(decoded.get(), yLength, cbLength, crLength, width, height, rgb))
        return FRAME_NO_MEMORY;
    return FRAME_DECODED;
}
