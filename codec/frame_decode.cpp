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

// One plane's stream, and where its bands of tiles start in it.
struct PlaneStream {
    int width, height;
    unsigned char* plane;
    const signed char* stream;
    int length;
    unsigned char fill;       // what no tile covers keeps, and the tiles after a stream's end
    int afterFirst = 0;       // position after the first tile's block
    std::vector<int> starts;  // with a pool: of each band of each block column (Bands)
    int columns() const { return width / 8; }
    int rows() const { return height / 8; }

    // Fills the sample rows top .. bottom - 1.
    void fill_rows(int top, int bottom) const
    {
        std::memset(plane + size_t(top) * width, fill, size_t(bottom - top) * width);
    }
};

// With a pool the frame is cut into bands of whole chroma tile rows (16 pixel rows; the last
// band takes what lies below them), and each band's rows of the three planes are filled,
// decoded and converted to RGB by one thread, while they are in its cache: rows of the frame
// lie one after the other in memory, where the tiles of a block column are a row length apart.
// The tiles of a band are spread over the stream, a piece per block column, found by one walk
// over each stream.
struct Bands {
    int count;
    int units;  // chroma tile rows of the frame
    int top(int b) const { return units * b / count; }  // in chroma tile rows
    int bottom(int b) const { return units * (b + 1) / count; }
};

// Decodes the tile rows tile_top .. tile_bottom - 1 of every block column of p, column c's
// from p.starts[bands * c + band]. The plane's first tile, when in the band, was decoded just
// before.
void decode_band(const PlaneStream& p, int bands, int band, int tile_top, int tile_bottom,
                 const int* quant)
{
    if (tile_bottom <= tile_top)
        return;
    const int rows = p.rows(), columns = p.columns();
    // Each column's piece of the stream lies elsewhere in it (a few hundred bytes at 1080p);
    // the piece after next is asked for ahead, so that reading it does not wait.
    constexpr int AHEAD = 2, LINES = 4;
    for (int c = 0; c < columns; ++c) {
        if (c + AHEAD < columns) {
            const int ahead = p.starts[size_t(bands) * (c + AHEAD) + band];
            for (int line = 0; line < LINES && ahead + 64 * line < p.length; ++line)
                __builtin_prefetch(p.stream + ahead + 64 * line);
        }
        const int first = c * rows + tile_top;
        inv_dct_tiles(p.width, p.height, p.plane, p.stream, p.length,
                      first == 0 ? p.afterFirst : p.starts[size_t(bands) * c + band],
                      first == 0 ? 1 : first, c * rows + tile_bottom, quant, nullptr);
    }
}

// What the bands' time was spent on, summed over them (decoding and converting), and how long
// they took from the first one's start to the last one's end.
struct BandSeconds {
    double decoding = 0, converting = 0, bands = 0;
};

// Decodes the checked container's streams into the planes and, with rgb, converts them.
// Allocates the split's small tables (throws bad_alloc).
BandSeconds decode_planes(const unsigned char* container, const unsigned long lengths[3],
                          int width, int height, const int* quant, unsigned char* y,
                          unsigned char* cb, unsigned char* cr, FirstTileDecoding* first_tiles,
                          WorkerPool* pool, unsigned char* rgb)
{
    const signed char* streams =
        reinterpret_cast<const signed char*>(container) + CONTAINER_HEADER_BYTES;
    const signed char* const cbStream = streams + lengths[0];
    const signed char* const crStream = cbStream + lengths[1];
    PlaneStream planes[3] = {
        {width, height, y, streams, static_cast<int>(lengths[0]), 0, 0, {}},
        {width / 2, height / 2, cb, cbStream, static_cast<int>(lengths[1]), 128, 0, {}},
        {width / 2, height / 2, cr, crStream, static_cast<int>(lengths[2]), 128, 0, {}},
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
    BandSeconds spent;
    if (!pool) {
        // The planes one after the other, each stream read in its order.
        StageClock::time_point start = StageClock::now();
        for (const PlaneStream& p : planes)
            p.fill_rows(0, p.height);
        for (int k = 0; k < 3; ++k)
            decodeFirstTile(k);
        for (const PlaneStream& p : planes)
            inv_dct_tiles(p.width, p.height, p.plane, p.stream, p.length, p.afterFirst, 1,
                          p.columns() * p.rows(), quant, nullptr);
        spent.decoding = seconds_since(start);
        start = StageClock::now();
        if (rgb)
            ycbcr_to_rgb(y, cb, cr, width, height, rgb);
        spent.converting = seconds_since(start);
        spent.bands = spent.decoding + spent.converting;
        return spent;
    }

    const int units = height / 16;
    const Bands bands = {std::max(1, std::min(task_count(pool), units)), units};
    // Allocated here: a task must not throw on a worker thread.
    std::vector<int> firstRows[3];
    for (int k = 0; k < 3; ++k) {
        for (int b = 0; b < bands.count; ++b)
            firstRows[k].push_back(k == 0 ? 2 * bands.top(b) : bands.top(b));
        planes[k].starts.resize(std::max(1, planes[k].columns() * bands.count));
    }
    std::vector<BandSeconds> bandSpent(bands.count);
    // Where each band starts takes a walk over the blocks before it, one plane on one thread,
    // that reads only the stop bytes, marked first into a bit map of the plane's own: a batch
    // of its own for the marks would cost the workers another wake-up for less work than
    // waking them takes (0.04 ms for the three planes at 1080p).
    std::vector<uint64_t> marks[3];
    for (int k = 0; k < 3; ++k)
        marks[k].resize(lengths[k] / 64 + 2);
    run_tasks(pool, 3, [&](int k) {
        PlaneStream& p = planes[k];
        mark_stop_bytes(p.stream, lengths[k], 0, marks[k].size(), marks[k].data());
        find_block_starts(p.width, p.height, 0, p.length, marks[k].data(), bands.count,
                          firstRows[k].data(), p.starts.data());
    });
    const StageClock::time_point bandsStart = StageClock::now();
    run_tasks(pool, bands.count, [&](int b) {
        const StageClock::time_point start = StageClock::now();
        const bool last = b + 1 == bands.count;
        for (int k = 0; k < 3; ++k) {
            const PlaneStream& p = planes[k];
            const int scale = k == 0 ? 2 : 1;  // tile rows to a chroma tile row
            const int tileTop = scale * bands.top(b);
            const int tileBottom = last ? p.rows() : scale * bands.bottom(b);
            p.fill_rows(8 * tileTop, last ? p.height : 8 * tileBottom);
            if (b == 0)
                decodeFirstTile(k);
            decode_band(p, bands.count, b, tileTop, tileBottom, quant);
        }
        const StageClock::time_point decoded = StageClock::now();
        if (rgb)
            ycbcr_to_rgb_rows(y, cb, cr, width, height, 16 * bands.top(b),
                              last ? height : 16 * bands.bottom(b), rgb);
        bandSpent[b].decoding = std::chrono::duration<double>(decoded - start).count();
        bandSpent[b].converting = seconds_since(decoded);
    });
    spent.bands = seconds_since(bandsStart);
    for (const BandSeconds& t : bandSpent) {
        spent.decoding += t.decoding;
        spent.converting += t.converting;
    }
    return spent;
}

}  // namespace

void decode_container_planes(const unsigned char* container, unsigned long yLength,
                             unsigned long cbLength, unsigned long crLength, int width, int height,
                             int* quant, unsigned char* y, unsigned char* cb, unsigned char* cr,
                             FirstTileDecoding* first_tiles, WorkerPool* pool)
{
    const unsigned long lengths[3] = {yLength, cbLength, crLength};
    decode_planes(container, lengths, width, height, quant, y, cb, cr, first_tiles, pool,
                  nullptr);
}

namespace {

// The checked container's streams into planes and the planes into rgb, with a pool in bands of
// rows side by side. With report: the first tiles, the two stages' seconds (the iDCT's counted
// from start) and how far it got. False when the planes cannot be allocated.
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
    const BandSeconds spent = decode_planes(container, lengths, width, height, quant, y, cb, cr,
                                            report ? report->decoded : nullptr, pool, rgb);
    if (report) {
        // A band does both stages at once: the bands' time is shared out between the two as
        // the bands spent it; what came before them is the decoding's.
        const double both = spent.decoding + spent.converting;
        const double converting = both > 0 ? spent.bands * spent.converting / both : 0;
        report->seconds[STAGE_IDCT] = seconds_since(start) - converting;
        report->seconds[STAGE_RGB] = converting;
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
