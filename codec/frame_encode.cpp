// Each plane's tiles are cut into ranges in stream order, and every range is encoded into the
// container at the place its plane's stream would reach if every earlier tile took the most a
// tile can take (64 bytes): no two ranges can overlap there, and since the three planes
// together need at most 1.5 x width x height bytes, the container holds those places. The
// ranges are then moved down, in stream order, to where they belong; a range never moves up,
// so moving one never overwrites one not yet moved.
#include "codec/frame_encode.h"

#include "codec/block_codec.h"
#include "codec/worker_pool.h"

#include <cstring>
#include <vector>

namespace {

struct Range {
    int plane;                 // 0: Y; 1: Cb and Cr together
    int first, end;            // tiles, stream order
    unsigned long length[2];   // bytes written for each plane of the range
};

// Cuts count tiles of a plane into pieces ranges of about equal size.
void cut(std::vector<Range>& ranges, int plane, int count, int pieces)
{
    if (count <= 0)
        return;
    if (pieces > count)
        pieces = count;
    for (int p = 0; p < pieces; ++p)
        ranges.push_back({plane, static_cast<int>(static_cast<long long>(count) * p / pieces),
                          static_cast<int>(static_cast<long long>(count) * (p + 1) / pieces),
                          {0, 0}});
}

}  // namespace

void encode_frame_container(const unsigned char* rgb, long long stride, int width, int height,
                            const int* quant, WorkerPool* pool, unsigned char* container,
                            unsigned long lengths[3], FirstTileEncoding* first_tiles)
{
    const RgbFrameTiles frame{rgb, stride, width, height};
    const int lumaTiles = (width / 8) * (height / 8);
    const int chromaTiles = (width / 16) * (height / 16);
    signed char* const streams = reinterpret_cast<signed char*>(container) + 12;
    // Where each plane's ranges are first written: its stream's place at 64 bytes a tile.
    signed char* const spread[3] = {streams, streams + 64LL * lumaTiles,
                                    streams + 64LL * (lumaTiles + chromaTiles)};

    // A chroma tile index stands for two tiles, a luma one for one: a third of the pieces go to
    // the chroma planes, which hold a third of the tiles.
    const int pieces = task_count(pool);
    std::vector<Range> ranges;
    ranges.reserve(pieces + 1);
    cut(ranges, 0, lumaTiles, pieces - pieces / 3);
    cut(ranges, 1, chromaTiles, pieces / 3 > 0 ? pieces / 3 : 1);

    if (first_tiles) {
        for (int plane = 0; plane < 3; ++plane) {
            first_tiles[plane].present = false;
            if ((plane == 0 ? lumaTiles : chromaTiles) > 0)
                first_rgb_tile(frame, plane, quant, &first_tiles[plane]);
        }
    }
    run_tasks(pool, static_cast<int>(ranges.size()), [&](int k) {
        Range& r = ranges[k];
        if (r.plane == 0)
            r.length[0] = encode_y_tiles(frame, r.first, r.end, spread[0] + 64LL * r.first, quant);
        else
            encode_chroma_tiles(frame, r.first, r.end, spread[1] + 64LL * r.first, &r.length[0],
                                spread[2] + 64LL * r.first, &r.length[1], quant);
    });

    // Moves each plane's ranges down to their places behind the previous plane.
    signed char* at = streams;
    for (int plane = 0; plane < 3; ++plane) {
        signed char* const start = at;
        for (const Range& r : ranges) {
            if ((r.plane == 0) != (plane == 0))
                continue;
            const unsigned long length = r.length[plane == 2 ? 1 : 0];
            std::memmove(at, spread[plane] + 64LL * r.first, length);
            at += length;
        }
        lengths[plane] = static_cast<unsigned long>(at - start);
    }
}
