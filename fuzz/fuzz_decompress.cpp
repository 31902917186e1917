// Fuzz target: a compressed frame from anywhere, through every decoding step the program
// takes after reading the frame file: decompression, the container header, the three planes'
// block decoding and the colour conversion. The split decompression over a pool of workers
// must give the same bytes as the whole-frame one, or refuse the same frames.
//
// Input: two size bytes, then the compressed frame. The frame is width x height with
// width = even_size_from(byte0) and height = even_size_from(byte1) (fuzz_support.h). Stream
// lengths from the container header are clamped to the decoded bytes, so the block decoder
// also sees streams the program itself would refuse.
#include "fuzz/fuzz_support.h"

#include "codec/compressed_frame.h"
#include "codec/container.h"
#include "codec/frame_decode.h"
#include "codec/worker_pool.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Started once for the whole run, as in the program.
WorkerPool& fuzzPool()
{
    static WorkerPool pool(3);
    return pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int width = even_size_from(data[0]);
    const int height = even_size_from(data[1]);

    unsigned long count = 0;
    unsigned char* container = huffman_decompress(data + 2, size - 2, &count);
    unsigned long splitCount = 0;
    unsigned char* split = huffman_decompress_split(data + 2, size - 2, &fuzzPool(), &splitCount);
    FUZZ_REQUIRE((split == nullptr) == (container == nullptr));
    if (split) {
        FUZZ_REQUIRE(splitCount == count && std::memcmp(split, container, count + 1) == 0);
        free(split);
    }
    if (!container)
        return 0;
    FUZZ_REQUIRE(container[count] == 0);  // the uncounted zero byte is part of the contract

    if (count >= CONTAINER_HEADER_BYTES) {
        unsigned long y = 0, cb = 0, cr = 0;
        const bool whole = read_container_streams(container, count, &y, &cb, &cr);
        read_container_header(container, &y, &cb, &cr);
        unsigned long left = count - CONTAINER_HEADER_BYTES;
        const unsigned long yUsed = std::min(y, left);
        left -= yUsed;
        const unsigned long cbUsed = std::min(cb, left);
        left -= cbUsed;
        const unsigned long crUsed = std::min(cr, left);
        // A container the reader accepts needs no clamping.
        FUZZ_REQUIRE(!whole || (yUsed == y && cbUsed == cb && crUsed == cr));

        std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
        FUZZ_REQUIRE(
            decode_container_rgb(container, yUsed, cbUsed, crUsed, width, height, rgb.data()));
    }
    free(container);
    return 0;
}
