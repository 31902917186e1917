/*
 * Tells a compressed frame from other bytes and works out which picture sizes it can have come
 * from, since it holds block counts but no size. inspect_frame runs its checks in an order where
 * the earlier ones make the later reads and subtractions valid, then unpacks the container and
 * counts the blocks of its three streams. The other functions work from that FrameInspection:
 * frame_fits_size tests one size, the grid and size lists build on that test, and
 * reconstruct_frame decodes at the size the caller chose.
 */
#include "tools/oculet_frame/frame_inspect.h"

#include "codec/block_codec.h"
#include "codec/bytes.h"
#include "codec/codec.h"
#include "codec/compressed_frame.h"
#include "codec/container.h"
#include "codec/frame_decode.h"
#include "codec/huffman.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace {

const char* const kPlaneNames[3] = {"Y", "Cb", "Cr"};

std::string sizeText(PictureSize s)
{
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// Sizes a user is likely to have framed, in the order they are offered: camera sizes, then
// 3:2 photograph sizes as the program crops them to even (640x427 is coded as 640x426).
const PictureSize kCommonSizes[] = {
    {640, 480},   {1280, 720},  {1920, 1080}, {800, 600},   {1280, 1024}, {320, 240},
    {2592, 1944}, {1024, 768},  {1280, 960},  {1600, 1200}, {2048, 1536}, {1440, 1080},
    {2560, 1440}, {3840, 2160}, {4096, 2160}, {2448, 2048}, {1440, 1440}, {352, 288},
    {176, 144},   {160, 120},   {640, 426},   {720, 480},   {960, 640},   {1024, 682},
    {1080, 720},  {1200, 800},  {1280, 852},  {1440, 960},  {1620, 1080}, {1920, 1280},
    {2160, 1440}, {3000, 2000}, {4000, 2666}, {6000, 4000}, {800, 532},   {480, 320},
};

// Picture shapes (width : height) whose exact sizes are offered first within a tile grid.
const PictureSize kCommonShapes[] = {
    {4, 3}, {16, 9}, {3, 2}, {5, 4}, {16, 10}, {1, 1}, {3, 4}, {9, 16}, {2, 3}, {4, 5},
};

// How far a shape is from the nearest of 4:3 and 16:9 (0 for either).
double shapeDistance(PictureSize s)
{
    // Logarithms turn ratios into differences, so too wide and too narrow by the same factor count
    // alike. 640x480 gives 0 and a square ln(4/3) = 0.288; portrait shapes are not mirrored, so
    // 480x640 is 0.575 away.
    const double shape = std::log(static_cast<double>(s.width) / s.height);
    return std::min(std::fabs(shape - std::log(4.0 / 3.0)),
                    std::fabs(shape - std::log(16.0 / 9.0)));
}

// Why no size fits the frame's streams, or "" when the block counts allow one.
std::string misfitReason(const FrameInspection& f)
{
    // The first reason found is the one given. Spare bytes come first because block counts say
    // little while a stream stops inside a block.
    for (int p = 0; p < 3; ++p)
        if (f.streamSpare[p] != 0)
            return std::string("the ") + kPlaneNames[p] + " stream ends inside a block";
    if (f.streamBlocks[1] != f.streamBlocks[2])
        return "the Cb and Cr streams hold different block counts";
    if (f.streamBlocks[0] == 0)
        return "the Y stream holds no block";
    if (fitting_block_grids(f).empty())
        return "no grid of 8x8 tiles gives " + std::to_string(f.streamBlocks[0]) + " luma and " +
               std::to_string(f.streamBlocks[1]) + " chroma blocks";
    return std::string();
}

}  // namespace

bool inspect_frame(const unsigned char* frame, unsigned long length, FrameInspection* out,
                   std::string* error)
{
    // Filled locally and moved to *out in the last step, so a failed check leaves the caller's
    // object untouched.
    FrameInspection f;
    f.frameLength = length;
    // Has to come first: the code lengths and the bit count are read from the header below without
    // a further look at length.
    if (length < COMPRESSED_HEADER_BYTES) {
        *error = "not a compressed frame: " + std::to_string(length) + " bytes, fewer than its " +
                 std::to_string(COMPRESSED_HEADER_BYTES) + "-byte header";
        return false;
    }

    // The header opens with one code length per byte value; 0 means the value has no code word.
    for (int v = 0; v < 256; ++v) {
        const unsigned bits = frame[v];
        if (bits == 0)
            continue;
        ++f.codedValues;
        // 0 can stand for "none seen yet" because zero lengths were skipped above; a plain
        // std::min would stay at 0.
        f.shortestCode = f.shortestCode == 0 ? bits : std::min(f.shortestCode, bits);
        f.longestCode = std::max(f.longestCode, bits);
    }
    switch (huffman_check_lengths(frame)) {
    case HUFFMAN_LENGTHS_TOO_LONG:
        *error = "not a compressed frame: a code length of " + std::to_string(f.longestCode) +
                 " bits is longer than the " + std::to_string(HUFFMAN_MAX_DECODABLE_LENGTH) +
                 " a frame may use";
        return false;
    case HUFFMAN_LENGTHS_OVERSUBSCRIBED:
        *error = "not a compressed frame: its code lengths are no prefix code (Kraft sum above 1)";
        return false;
    default:
        break;
    }

    f.bitCount = compressed_frame_bit_count(frame);
    // The count includes the header's own bits. Without this test the unsigned subtractions of
    // COMPRESSED_HEADER_BITS, here and in describe_frame, could wrap.
    if (f.bitCount < COMPRESSED_HEADER_BITS) {
        *error = "not a compressed frame: bit count " + std::to_string(f.bitCount) +
                 " is below the " + std::to_string(COMPRESSED_HEADER_BITS) + " bits of its header";
        return false;
    }
    // Rounds up to whole bytes: 5401 bits need (5401 + 7) / 8 = 676 bytes, the last one only
    // partly used.
    const unsigned long long usedBytes = (f.bitCount + 7) / 8;
    if (usedBytes > length) {
        *error = "not a compressed frame: bit count " + std::to_string(f.bitCount) + " needs " +
                 std::to_string(usedBytes) + " bytes, the data holds " + std::to_string(length);
        return false;
    }
    // Cannot wrap after the test above. Bytes past the last code byte are counted and reported,
    // not refused.
    f.trailingBytes = static_cast<unsigned long>(length - usedBytes);
    if (f.codedValues == 0 && f.bitCount > COMPRESSED_HEADER_BITS) {
        *error = "not a compressed frame: no byte value has a code word, yet " +
                 std::to_string(f.bitCount - COMPRESSED_HEADER_BITS) + " code bits follow";
        return false;
    }

    unsigned long decodedLength = 0;
    // Given usedBytes rather than length, so trailing bytes stay out of the decoder's input.
    const ByteBuffer decoded(
        huffman_decompress(frame, static_cast<unsigned long>(usedBytes), &decodedLength));
    if (!decoded) {
        *error = "the frame did not decompress (out of memory)";
        return false;
    }
    f.container.assign(decoded.get(), decoded.get() + decodedLength);

    if (!read_container_streams(f.container.data(), decodedLength, &f.streamLength[0],
                                &f.streamLength[1], &f.streamLength[2])) {
        if (decodedLength < CONTAINER_HEADER_BYTES)
            *error = "not a compressed frame: it decompresses to " + std::to_string(decodedLength) +
                     " bytes, fewer than the " + std::to_string(CONTAINER_HEADER_BYTES) +
                     "-byte container header";
        else
            *error = "not a compressed frame: its container announces streams of " +
                     std::to_string(f.streamLength[0]) + ", " + std::to_string(f.streamLength[1]) +
                     " and " + std::to_string(f.streamLength[2]) + " bytes, but only " +
                     std::to_string(decodedLength - CONTAINER_HEADER_BYTES) + " follow its header";
        return false;
    }
    // The streams lie back to back after the header in the order Y, Cb, Cr. The offset moves by
    // the full stream length, spare bytes included, or the next stream would be read from the
    // wrong place.
    unsigned long offset = CONTAINER_HEADER_BYTES;
    for (int p = 0; p < 3; ++p) {
        f.streamBlocks[p] =
            count_stream_blocks(f.container.data() + offset, f.streamLength[p], &f.streamSpare[p]);
        offset += f.streamLength[p];
    }
    *out = std::move(f);
    return true;
}

// Each side is floored to whole tiles before multiplying: 1920x1080 gives 240 * 135 = 32400
// blocks.
unsigned long luma_blocks(int width, int height)
{
    return static_cast<unsigned long>(width / 8) * static_cast<unsigned long>(height / 8);
}

// A chroma block covers 16x16 pixels and each side is floored on its own, so this is not always a
// quarter of the luma count: 1920x1080 gives 120 * 67 = 8040, not 8100.
unsigned long chroma_blocks(int width, int height)
{
    return static_cast<unsigned long>(width / 16) * static_cast<unsigned long>(height / 16);
}

bool frame_fits_size(const FrameInspection& f, int width, int height)
{
    // The block counts alone cannot refuse an odd size: 641x481 floors to the same tiles as
    // 640x480.
    if (!decodable_frame_size(width, height))
        return false;
    if (f.streamSpare[0] != 0 || f.streamSpare[1] != 0 || f.streamSpare[2] != 0)
        return false;
    const unsigned long chroma = chroma_blocks(width, height);
    return f.streamBlocks[0] == luma_blocks(width, height) && f.streamBlocks[1] == chroma &&
           f.streamBlocks[2] == chroma;
}

std::vector<PictureSize> fitting_block_grids(const FrameInspection& f)
{
    std::vector<PictureSize> grids;
    const unsigned long luma = f.streamBlocks[0];
    // The smallest picture with these tiles has 64 pixels per tile; the codec takes pictures
    // of up to INT_MAX / 3 pixels.
    if (luma == 0 || luma > static_cast<unsigned long>(INT_MAX / 3) / 64 ||
        f.streamBlocks[1] != f.streamBlocks[2])
        return grids;
    // Walks the divisor pairs up to the square root and tries each in both orientations; the
    // chroma count then weeds out grids. With 6 luma blocks and 1 chroma block, 1x6 and 6x1 give 0
    // chroma blocks and drop out, while 2x3 and 3x2 give 1 and stay.
    for (unsigned long columns = 1; columns * columns <= luma; ++columns) {
        if (luma % columns != 0)
            continue;
        const unsigned long rows = luma / columns;
        // Only a square grid turns up twice, its two copies in a row, so comparing with the last
        // entry is enough. The limit on luma above keeps the int casts and the products with 8 in
        // range.
        for (PictureSize g :
             {PictureSize{int(columns), int(rows)}, PictureSize{int(rows), int(columns)}})
            if (frame_fits_size(f, 8 * g.width, 8 * g.height) &&
                (grids.empty() || grids.back().width != g.width))
                grids.push_back(g);
    }
    std::sort(grids.begin(), grids.end(),
              [](PictureSize a, PictureSize b) { return a.width < b.width; });
    return grids;
}

std::vector<PictureSize> likely_sizes(const FrameInspection& f, size_t most)
{
    std::vector<PictureSize> sizes;
    // A size keeps the place of its first offer: 640x480 from the camera list does not move when
    // the 4:3 shape finds it again. Once `most` sizes are held, later offers are dropped, so the
    // passes below must run from likeliest to least likely.
    auto offer = [&sizes, most](PictureSize s) {
        const bool listed = std::any_of(sizes.begin(), sizes.end(), [s](PictureSize t) {
            return t.width == s.width && t.height == s.height;
        });
        if (!listed && sizes.size() < most)
            sizes.push_back(s);
    };
    for (PictureSize s : kCommonSizes)
        if (frame_fits_size(f, s.width, s.height))
            offer(s);

    const std::vector<PictureSize> grids = fitting_block_grids(f);
    // With the shape loop outermost, an earlier shape ranks ahead of a later one across all grids.
    // Offsets stop at 6 because 8 would add a tile. Cross-multiplying keeps the comparison exact:
    // for 3:2 the 80x53 grid yields 642x428, as 642 * 2 = 428 * 3 = 1284.
    for (PictureSize shape : kCommonShapes)
        for (PictureSize g : grids)
            for (int w = 8 * g.width; w <= 8 * g.width + 6; w += 2)
                for (int h = 8 * g.height; h <= 8 * g.height + 6; h += 2)
                    if (static_cast<long long>(w) * shape.height ==
                        static_cast<long long>(h) * shape.width)
                        offer({w, h});

    std::vector<PictureSize> exact;
    for (PictureSize g : grids)
        exact.push_back({8 * g.width, 8 * g.height});
    // Stable, so sizes at equal distance keep the grids' order of ascending width.
    std::stable_sort(exact.begin(), exact.end(), [](PictureSize a, PictureSize b) {
        return shapeDistance(a) < shapeDistance(b);
    });
    for (PictureSize s : exact)
        offer(s);
    return sizes;
}

std::string describe_frame(const FrameInspection& f)
{
    std::ostringstream text;
    text << "frame bytes: " << f.frameLength << "\n";
    text << "code lengths: " << f.codedValues << " byte values coded";
    if (f.codedValues > 0)
        text << ", shortest " << f.shortestCode << ", longest " << f.longestCode << " bits";
    text << "\n";
    text << "bit count: " << f.bitCount << " (" << f.bitCount - COMPRESSED_HEADER_BITS
         << " code bits)\n";
    if (f.trailingBytes > 0)
        text << "ignored: " << f.trailingBytes << " bytes after the last code byte\n";
    text << "container bytes: " << f.container.size() << "\n";
    text << "stream bytes: Y " << f.streamLength[0] << ", Cb " << f.streamLength[1] << ", Cr "
         << f.streamLength[2] << "\n";
    text << "blocks: Y " << f.streamBlocks[0] << ", Cb " << f.streamBlocks[1] << ", Cr "
         << f.streamBlocks[2] << "\n";
    for (int p = 0; p < 3; ++p)
        if (f.streamSpare[p] != 0)
            text << "unfinished: the " << kPlaneNames[p] << " stream ends " << f.streamSpare[p]
                 << " bytes into a block\n";

    const std::string reason = misfitReason(f);
    if (!reason.empty()) {
        text << "sizes that fit: none (" << reason << ")\n";
        return text.str();
    }
    const std::vector<PictureSize> grids = fitting_block_grids(f);
    constexpr size_t kListed = 12;
    // With no misfit there is at least one grid, so this list is not empty. Both lists stop at 12
    // entries, but only the ranges below say how many were left out.
    const std::vector<PictureSize> sizes = likely_sizes(f, kListed);
    text << "sizes that fit, likeliest first:";
    for (PictureSize s : sizes)
        text << " " << sizeText(s);
    text << "\n";
    text << "size ranges that fit (even widths and heights):";
    for (size_t i = 0; i < grids.size() && i < kListed; ++i)
        text << " " << 8 * grids[i].width << "-" << 8 * grids[i].width + 6 << "x"
             << 8 * grids[i].height << "-" << 8 * grids[i].height + 6;
    if (grids.size() > kListed)
        text << " and " << grids.size() - kListed << " more";
    text << "\n";
    text << "rule: an even W x H fits when floor(W/8)*floor(H/8) = " << f.streamBlocks[0]
         << " and floor(W/16)*floor(H/16) = " << f.streamBlocks[1]
         << "; the columns and rows beyond whole 8x8 tiles are not coded, so each grid of tiles"
            " gives a range of sizes\n";
    return text.str();
}

std::string size_misfit_reason(const FrameInspection& f) { return misfitReason(f); }

bool reconstruct_frame(const FrameInspection& f, int width, int height, WorkerPool* pool,
                       std::vector<unsigned char>* rgb)
{
    // Sized before decoding, since decode_container_rgb writes through a bare pointer. Width and
    // height are not compared with the block counts here.
    rgb->resize(3 * size_t(width) * size_t(height));
    return decode_container_rgb(f.container.data(), f.streamLength[0], f.streamLength[1],
                                f.streamLength[2], width, height, rgb->data(), pool);
}
