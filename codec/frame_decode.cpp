#include "codec/frame_decode.h"

#include "codec/block_columns.h"
#include "codec/bytes.h"
#include "codec/codec.h"
#include "codec/colour.h"
#include "codec/compressed_frame.h"
#include "codec/container.h"
#include "codec/frame_report.h"
#include "codec/stage_clock.h"
#include "codec/tables.h"
#include "codec/worker_pool.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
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
    int afterFirst = 0;       // position after the first tile's block
    std::vector<int> starts;  // of each block column
    int columns() const { return width / 8; }
    int rows() const { return height / 8; }
};

struct ColumnRange {
    int plane;
    int first, end;  // block columns
};

}  // namespace

// The first tile of each plane is decoded first; with a pool, beside a quick pass over each
// stream that finds where its block columns start, and then ranges of columns are decoded side
// by side.
void decode_container_planes(const unsigned char* container, unsigned long yLength,
                             unsigned long cbLength, unsigned long crLength, int width, int height,
                             int* quant, unsigned char* y, unsigned char* cb, unsigned char* cr,
                             FirstTileDecoding* first_tiles, WorkerPool* pool)
{
    const signed char* streams =
        reinterpret_cast<const signed char*>(container) + CONTAINER_HEADER_BYTES;
    const signed char* const cbStream = streams + yLength;
    const signed char* const crStream = cbStream + cbLength;
    PlaneStream planes[3] = {
        {width, height, y, streams, static_cast<int>(yLength), 0, {}},
        {width / 2, height / 2, cb, cbStream, static_cast<int>(cbLength), 0, {}},
        {width / 2, height / 2, cr, crStream, static_cast<int>(crLength), 0, {}},
    };
    // What no tile covers, and the tiles after a stream that runs out, keep these fills.
    const size_t lumaBytes = size_t(width) * size_t(height);
    const auto fill = [&](int band, int bands) {
        const size_t from = lumaBytes / 4 * band / bands, to = lumaBytes / 4 * (band + 1) / bands;
        std::memset(y + 4 * from, 0, 4 * (to - from));
        std::memset(cb + from, 128, to - from);
        std::memset(cr + from, 128, to - from);
    };
    const auto decodeFirstTile = [&](int k) {
        PlaneStream& p = planes[k];
        FirstTileDecoding* const first = first_tiles ? &first_tiles[k] : nullptr;
        if (first)
            first->present = false;
        if (p.columns() > 0 && p.rows() > 0)
            p.afterFirst = inv_dct_tiles(p.width, p.height, p.plane, p.stream, p.length, 0, 0, 1,
                                         quant, first);
    };
    if (!pool) {
        fill(0, 1);
        for (int k = 0; k < 3; ++k)
            decodeFirstTile(k);
        for (PlaneStream& p : planes)
            inv_dct_tiles(p.width, p.height, p.plane, p.stream, p.length, p.afterFirst, 1,
                          p.columns() * p.rows(), quant, nullptr);
        return;
    }

    // Allocated here: a task must not throw on a worker thread.
    for (PlaneStream& p : planes)
        p.starts.resize(p.columns() > 0 ? p.columns() : 1);
    // Where each column starts takes a walk over the blocks before it, one plane on one
    // thread, so it reads only the stop bytes, which are marked first side by side (beside the
    // fill, in bands: megabytes at 1080p).
    const unsigned long streamBytes = yLength + cbLength + crLength;
    const unsigned long words = streamBytes / 64 + 2;
    std::vector<uint64_t> marks(words);
    const int bands = task_count(pool);
    run_tasks(pool, 2 * bands, [&](int k) {
        if (k < bands)
            fill(k, bands);
        else
            mark_stop_bytes(streams, streamBytes, words * (k - bands) / bands,
                            words * (k - bands + 1) / bands, marks.data());
    });
    // The walks, the luma plane's first as it is the longest, and the first tiles beside them.
    run_tasks(pool, 6, [&](int k) {
        if (k >= 3) {
            decodeFirstTile(k - 3);
            return;
        }
        PlaneStream& p = planes[k];
        find_block_columns(p.width, p.height, static_cast<unsigned long>(p.stream - streams),
                           p.length, marks.data(), p.starts.data());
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

namespace {

// The checked container's streams into planes, and the planes into rgb in bands of row pairs
// side by side. With report: the first tiles, the two stages' seconds (the iDCT's counted from
// start) and how far it got. False when the planes cannot be allocated.
bool container_to_rgb(const unsigned char* container, const unsigned long lengths[3], int width,
                      int height, WorkerPool* pool, unsigned char* rgb, FrameReport* report,
                      StageClock::time_point start)
{
    const size_t luma = size_t(width) * size_t(height);
    const ByteBuffer planes = allocate_bytes(luma + luma / 2);
    if (!planes)
        return false;
    unsigned char* const y = planes.get();
    unsigned char* const cb = y + luma;
    unsigned char* const cr = cb + luma / 4;
    int quant[64];
    std::memcpy(quant, luminance_quant_table, sizeof quant);
    decode_container_planes(container, lengths[0], lengths[1], lengths[2], width, height, quant, y,
                            cb, cr, report ? report->decoded : nullptr, pool);
    if (report) {
        report->seconds[STAGE_IDCT] = seconds_since(start);
        report->reached = FrameReached::Decoded;
    }

    start = StageClock::now();
    const int pairs = height / 2;
    const int bands = std::min(task_count(pool), pairs);
    run_tasks(pool, bands, [&](int k) {
        ycbcr_to_rgb_rows(y, cb, cr, width, height, 2 * (pairs * k / bands),
                          2 * (pairs * (k + 1) / bands), rgb);
    });
    if (report) {
        report->seconds[STAGE_RGB] = seconds_since(start);
        report->reached = FrameReached::Converted;
    }
    return true;
}

int decode(const unsigned char* frame, unsigned long length, int width, int height,
           WorkerPool* pool, ByteBuffer* rgb, FrameReport* report)
{
    if (!decodable_frame_size(width, height))
        return FRAME_BAD_SIZE;
    StageClock::time_point start = StageClock::now();
    unsigned long decodedLength = 0;
    const ByteBuffer decoded(huffman_decompress_split(frame, length, pool, &decodedLength));
    if (!decoded)
        return FRAME_NOT_DECOMPRESSED;
    if (report) {
        report->decompressedLength = decodedLength;
        report->seconds[STAGE_DECOMPRESSION] = seconds_since(start);
    }

    start = StageClock::now();
    unsigned long own[3];
    unsigned long* const lengths = report ? report->readStreamLength : own;
    const bool streamsFit =
        read_container_streams(decoded.get(), decodedLength, &lengths[0], &lengths[1], &lengths[2]);
    if (report)
        report->reached = FrameReached::Decompressed;
    if (!streamsFit)
        return FRAME_CONTAINER_SHORT;
    ByteBuffer picture = allocate_bytes(3 * size_t(width) * size_t(height));
    if (!picture || !container_to_rgb(decoded.get(), lengths, width, height, pool, picture.get(),
                                      report, start))
        return FRAME_NO_MEMORY;
    *rgb = std::move(picture);
    return FRAME_DECODED;
}

}  // namespace

// The split's small tables (where each block column starts, the ranges) come from the heap.
bool decode_container_rgb(const unsigned char* container, unsigned long yLength,
                          unsigned long cbLength, unsigned long crLength, int width, int height,
                          unsigned char* rgb, WorkerPool* pool)
{
    const unsigned long lengths[3] = {yLength, cbLength, crLength};
    try {
        return container_to_rgb(container, lengths, width, height, pool, rgb, nullptr,
                                StageClock::now());
    } catch (const std::bad_alloc&) {
        return false;
    }
}

int decode_frame(const unsigned char* frame, unsigned long length, int width, int height,
                 WorkerPool* pool, ByteBuffer* rgb, FrameReport* report)
{
    try {
        return decode(frame, length, width, height, pool, rgb, report);
    } catch (const std::bad_alloc&) {
        return FRAME_NO_MEMORY;
    }
}

bool frame_fits_size(const unsigned char* frame, unsigned long length, int width, int height)
{
    if (!decodable_frame_size(width, height) || length < COMPRESSED_HEADER_BYTES)
        return false;
    const unsigned long long bits = compressed_frame_bit_count(frame);
    if (bits < COMPRESSED_HEADER_BITS || (bits + 7) / 8 > length)
        return false;
    // The smallest block is its DC byte and the stop byte (block_codec.h).
    const unsigned long long yTiles = (unsigned long long)(width / 8) * (height / 8);
    return bits - COMPRESSED_HEADER_BITS >= 2 * yTiles;
}
