// Writes a seed corpus for fuzz_decompress: frames the codec makes itself from small pictures,
// each prefixed with the two size bytes the target reads, plus a few frames at the edges of
// the format (the bare header, a frame cut short, one followed by other bytes).
//
// Usage: make_seed_corpus DIR
#include "codec/block_codec.h"
#include "codec/colour.h"
#include "codec/compressed_frame.h"
#include "codec/container.h"
#include "codec/huffman.h"
#include "codec/tables.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The target's size byte for an even size of 2..128.
unsigned char size_byte(int size) { return static_cast<unsigned char>(size / 2 - 1); }

// RGB8 test picture: smooth gradients with a hard edge and some texture.
Bytes picture(int width, int height, int seed)
{
    Bytes rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = static_cast<unsigned char>(3 * x + y + seed);
            p[1] = static_cast<unsigned char>(x * y + 17 * seed);
            p[2] = static_cast<unsigned char>(x > width / 2 ? 255 - 4 * y + x : (x ^ y) * seed);
        }
    }
    return rgb;
}

// The per-frame encoding: planes, three coefficient streams behind the container header,
// the container's own Huffman code, the compressed frame.
Bytes compress_picture(const Bytes& rgb, int width, int height)
{
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    Bytes y(luma), cb(luma / 4), cr(luma / 4);
    rgb_to_ycbcr(rgb.data(), width, height, y.data(), cb.data(), cr.data());

    int quant[64];
    std::copy(luminance_quant_table, luminance_quant_table + 64, quant);
    Bytes container(12 + 3 * luma);
    signed char* streams = reinterpret_cast<signed char*>(container.data());
    unsigned long lengths[3] = {};
    dct_full_image(y.data(), width, height, streams + 12, &lengths[0], quant);
    dct_full_image(cb.data(), width / 2, height / 2, streams + 12 + lengths[0], &lengths[1], quant);
    dct_full_image(cr.data(), width / 2, height / 2, streams + 12 + lengths[0] + lengths[1],
                   &lengths[2], quant);
    write_container_header(container.data(), lengths[0], lengths[1], lengths[2]);
    container.resize(12 + lengths[0] + lengths[1] + lengths[2]);

    unsigned long histogram[256] = {};
    for (unsigned char b : container)
        ++histogram[b];
    unsigned int codeLengths[256];
    unsigned long codebook[256];
    unsigned char order[256];
    huffman_generate_word_lengths(histogram, codeLengths);
    huffman_generate_codebook(codeLengths, codebook, order);
    unsigned long frameLength = 0;
    unsigned char* frame =
        huffman_compress(container.data(), container.size(), codeLengths, codebook, &frameLength);
    if (!frame)
        return {};
    Bytes out(frame, frame + frameLength);
    free(frame);
    return out;
}

bool write_seed(const std::string& dir, const std::string& name, int width, int height,
                const Bytes& frame)
{
    std::ofstream file(dir + "/" + name, std::ios::binary | std::ios::trunc);
    const unsigned char sizes[2] = {size_byte(width), size_byte(height)};
    file.write(reinterpret_cast<const char*>(sizes), 2);
    file.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::streambuf* console = std::cout.rdbuf(nullptr);  // the codec's logs are not wanted here

    struct Size {
        int width, height;
    } sizes[] = {{8, 8}, {16, 16}, {48, 32}, {64, 40}, {30, 18}, {128, 96}, {128, 128}};
    bool ok = true;
    int written = 0;
    for (const Size& s : sizes) {
        for (int seed = 1; seed <= 2; ++seed) {
            const Bytes frame = compress_picture(picture(s.width, s.height, seed), s.width, s.height);
            if (frame.empty())
                return 1;
            const std::string base = std::to_string(s.width) + "x" + std::to_string(s.height) +
                                     "-" + std::to_string(seed);
            ok &= write_seed(dir, base, s.width, s.height, frame);
            ok &= write_seed(dir, base + "-cut", s.width, s.height,
                             Bytes(frame.begin(), frame.begin() + (262 + frame.size()) / 2));
            Bytes extended = frame;
            extended.insert(extended.end(), 40, 0xA5);
            ok &= write_seed(dir, base + "-extended", s.width, s.height, extended);
            written += 3;
        }
    }

    // The frame of an input without two distinct values: the bare 262-byte header.
    Bytes bare(262, 0);
    bare[260] = 0x08;
    bare[261] = 0x30;
    ok &= write_seed(dir, "bare-header", 16, 16, bare);
    ++written;

    std::cout.rdbuf(console);
    std::cout << "make_seed_corpus: " << written << " seeds in " << dir << std::endl;
    return ok ? 0 : 1;
}
