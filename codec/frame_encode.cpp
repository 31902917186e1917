// Each plane's block columns are cut into ranges, and every column is encoded into the
// container at the place its plane's stream would reach if every earlier tile took the most a
// tile can take (64 bytes): no two columns can overlap there, and since the three planes
// together need at most 1.5 x width x height bytes, the container holds those places. The
// columns are then moved down, in stream order, to where they belong; a column never moves up,
// so moving one never overwrites one not yet moved. With workers, each task also counts the
// bytes of the columns it encoded while they are still in its cache, one stripe per plane and
// range, so that the Huffman coding needs no pass of its own to count them.
#include "codec/frame_encode.h"

#include "codec/block_columns.h"
#include "codec/byte_counts.h"
#include "codec/codec.h"
#include "codec/compressed_frame.h"
#include "codec/container.h"
#include "codec/frame_report.h"
#include "codec/huffman.h"
#include "codec/stage_clock.h"
#include "codec/tables.h"
#include "codec/worker_pool.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {

struct Range {
    int plane;       // 0: Y; 1: Cb and Cr together
    int first, end;  // block columns
};

// Cuts a plane's columns into pieces ranges of about equal size, in whole groups of four
// (the block encoder's step) where there are enough.
void cut(std::vector<Range>& ranges, int plane, int columns, int pieces)
{
    const int groups = (columns + 3) / 4;
    if (pieces > groups)
        pieces = groups;
    for (int p = 0; p < pieces; ++p) {
        const int first = 4 * static_cast<int>(static_cast<long long>(groups) * p / pieces);
        const int end = 4 * static_cast<int>(static_cast<long long>(groups) * (p + 1) / pieces);
        ranges.push_back({plane, first, end < columns ? end : columns});
    }
}

}  // namespace

void encode_frame_container(const unsigned char* rgb, long long stride, int width, int height,
                            const int* quant, WorkerPool* pool, unsigned char* container,
                            unsigned long lengths[3], FirstTileEncoding* first_tiles,
                            ByteCounts* counts)
{
    const RgbFrameTiles frame{rgb, stride, width, height};
    const int rows[3] = {height / 8, height / 16, height / 16};
    const int columns[3] = {rows[0] > 0 ? width / 8 : 0, rows[1] > 0 ? width / 16 : 0,
                            rows[2] > 0 ? width / 16 : 0};
    const long long tiles[3] = {1LL * rows[0] * columns[0], 1LL * rows[1] * columns[1],
                                1LL * rows[2] * columns[2]};
    signed char* const streams = reinterpret_cast<signed char*>(container) + CONTAINER_HEADER_BYTES;
    // Where each plane's columns are first written: its stream's place at 64 bytes a tile.
    signed char* const spread[3] = {streams, streams + 64 * tiles[0],
                                    streams + 64 * (tiles[0] + tiles[1])};
    std::vector<unsigned long> columnLengths[3];
    for (int plane = 0; plane < 3; ++plane)
        columnLengths[plane].resize(columns[plane] > 0 ? columns[plane] : 1);

    // A chroma tile stands for two tiles, a luma one for one: a third of the pieces go to the
    // chroma planes, which hold a third of the tiles.
    const int pieces = task_count(pool);
    std::vector<Range> ranges;
    ranges.reserve(pieces + 1);
    cut(ranges, 0, columns[0], pieces - pieces / 3);
    cut(ranges, 1, columns[1], pieces / 3 > 0 ? pieces / 3 : 1);
    int yRanges = 0;
    while (yRanges < static_cast<int>(ranges.size()) && ranges[yRanges].plane == 0)
        ++yRanges;
    const int chromaRanges = static_cast<int>(ranges.size()) - yRanges;
    // The stripe of range k's columns of a plane: Y's ranges, then Cb's, then Cr's, as the
    // stream holds them; without workers one stripe, which the coding packs in place.
    auto stripe = [&](int plane, int k) {
        if (!pool)
            return 0;
        return plane == 2 ? k + chromaRanges : k;
    };
    if (counts) {
        counts->stripes = pool && !ranges.empty() ? yRanges + 2 * chromaRanges : 1;
        counts->perStripe.reset(new unsigned long[256 * size_t(counts->stripes)]());
        counts->starts.assign(counts->stripes, 0);
    }
    auto tally = [&](int plane, int first, int end, int stripeIndex) {
        ByteTally t;
        for (int c = first; c < end; ++c) {
            const unsigned char* const from =
                reinterpret_cast<const unsigned char*>(spread[plane]) + 64LL * rows[plane] * c;
            t.add(from, from + columnLengths[plane][c]);
        }
        t.add_to(counts->perStripe.get() + 256 * size_t(stripeIndex));
    };

    if (first_tiles) {
        for (int plane = 0; plane < 3; ++plane) {
            first_tiles[plane].present = false;
            if (tiles[plane] > 0)
                first_rgb_tile(frame, plane, quant, &first_tiles[plane]);
        }
    }
    run_tasks(pool, static_cast<int>(ranges.size()), [&](int k) {
        const Range& r = ranges[k];
        if (r.plane == 0)
            encode_y_columns(frame, r.first, r.end, spread[0], columnLengths[0].data(), quant);
        else
            encode_chroma_columns(frame, r.first, r.end, spread[1], columnLengths[1].data(),
                                  spread[2], columnLengths[2].data(), quant);
        if (!counts)
            return;
        if (r.plane == 0) {
            tally(0, r.first, r.end, stripe(0, k));
        } else {
            tally(1, r.first, r.end, stripe(1, k));
            tally(2, r.first, r.end, stripe(2, k));
        }
    });

    // Moves each plane's columns down to their places behind the previous plane, range by
    // range, noting where each range's stripe starts (the first one at the header).
    signed char* at = streams;
    for (int plane = 0; plane < 3; ++plane) {
        signed char* const start = at;
        for (int k = plane == 0 ? 0 : yRanges; k < (plane == 0 ? yRanges : yRanges + chromaRanges);
             ++k) {
            if (counts && pool && (plane != 0 || k != 0))
                counts->starts[stripe(plane, k)] =
                    CONTAINER_HEADER_BYTES + static_cast<unsigned long>(at - streams);
            for (int c = ranges[k].first; c < ranges[k].end; ++c) {
                std::memmove(at, spread[plane] + 64LL * rows[plane] * c, columnLengths[plane][c]);
                at += columnLengths[plane][c];
            }
        }
        lengths[plane] = static_cast<unsigned long>(at - start);
    }
}

namespace {

// The record's statistics of the container, and the code lengths made from its histogram.
void measure_container(const unsigned long* histogram, unsigned long n, FrameReport& r)
{
    double entropy = 0;
    for (int v = 0; v < 256; ++v) {
        const double p = static_cast<double>(histogram[v] + 1) / static_cast<double>(n);
        entropy = entropy - std::log2(p) * p;
    }
    r.entropy = entropy;

    huffman_generate_word_lengths(histogram, r.codeLengths);
    double codedBits = 0;
    double kraft = 0;
    for (int v = 0; v < 256; ++v) {
        codedBits +=
            static_cast<double>(histogram[v] * static_cast<unsigned long>(r.codeLengths[v]));
        if (r.codeLengths[v] != 0)
            kraft = kraft + 1 / std::pow(2.0, static_cast<double>(r.codeLengths[v]));
    }
    r.kraft = kraft;
    r.averageLength = codedBits / static_cast<double>(n);
}

int encode(const unsigned char* rgb, int width, int height, WorkerPool* pool, ByteBuffer* frame,
           unsigned long* length, FrameReport* report)
{
    switch (check_frame_size(width, height)) {
    case FRAME_SIZE_TOO_SMALL:
        return FRAME_ENCODE_TOO_SMALL;
    case FRAME_SIZE_TOO_LARGE:
        return FRAME_ENCODE_TOO_LARGE;
    default:
        break;
    }
    FrameReport own;
    FrameReport& r = report ? *report : own;
    // Cropped without a copy: the rows keep the camera's row length, so an odd width's last
    // column is simply never read.
    r.width = width & ~1;
    r.height = height & ~1;
    int quant[64];
    std::memcpy(quant, luminance_quant_table, sizeof quant);

    // The three planes' coefficient streams into the container, after its header; the colour
    // split happens inside, tile by tile.
    const ByteBuffer container = allocate_bytes(3 * size_t(r.width) * size_t(r.height));
    if (!container)
        return FRAME_ENCODE_NO_CONTAINER;
    StageClock::time_point start = StageClock::now();
    ByteCounts counts;
    encode_frame_container(rgb, 3LL * width, r.width, r.height, quant, pool, container.get(),
                           r.streamLength, report ? r.encoded : nullptr, &counts);
    r.containerLength =
        CONTAINER_HEADER_BYTES + r.streamLength[0] + r.streamLength[1] + r.streamLength[2];
    r.seconds[STAGE_DCT] = seconds_since(start);

    start = StageClock::now();
    write_container_header(container.get(), r.streamLength[0], r.streamLength[1],
                           r.streamLength[2]);
    ByteTally header;
    header.add(container.get(), container.get() + CONTAINER_HEADER_BYTES);
    header.add_to(counts.perStripe.get());
    counts.add_up();
    measure_container(counts.total, r.containerLength, r);
    unsigned long codebook[256];
    unsigned char order[256];
    huffman_generate_codebook(r.codeLengths, codebook, order);
    r.reached = FrameReached::Compressing;

    unsigned long compressedLength = 0;
    ByteBuffer compressed(huffman_compress_counted(container.get(), r.containerLength,
                                                   r.codeLengths, codebook, counts, pool,
                                                   &compressedLength));
    if (!compressed)
        return FRAME_ENCODE_NO_MEMORY;
    r.compressedLength = compressedLength;
    r.ratio = static_cast<float>(compressedLength) / static_cast<float>(r.containerLength);
    r.seconds[STAGE_HUFFMAN] = seconds_since(start);
    r.reached = FrameReached::Compressed;
    *frame = std::move(compressed);
    *length = compressedLength;
    return FRAME_ENCODED;
}

}  // namespace

int encode_frame(const unsigned char* rgb, int width, int height, WorkerPool* pool,
                 ByteBuffer* frame, unsigned long* length, FrameReport* report)
{
    // The small tables of the split (a length per block column) come from the heap.
    try {
        return encode(rgb, width, height, pool, frame, length, report);
    } catch (const std::bad_alloc&) {
        return FRAME_ENCODE_NO_MEMORY;
    }
}
