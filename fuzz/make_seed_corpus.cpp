// Writes the seed corpora of the fuzz targets, one folder each under DIR: frames and
// containers the codec makes itself from small pictures, in each target's input layout, plus
// a few inputs at the edges of the formats (the bare header, a frame cut short, one followed by
// other bytes, container headers that announce more than they hold).
//
//   DIR/decompress  fuzz_decompress     two size bytes, then a compressed frame
//   DIR/container   fuzz_container      two size bytes, then a frame container
//   DIR/frame_file  fuzz_frame_file     a frame file's content
//   DIR/inspect     fuzz_frame_inspect  two size-choice bytes, then a frame file's content
//
// Usage: make_seed_corpus DIR
#include "fuzz/fuzz_support.h"

#include "codec/bytes.h"
#include "codec/codec.h"
#include "codec/compressed_frame.h"
#include "codec/container.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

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

// A picture's compressed frame, made by the codec as the program makes it, and the frame
// container it holds. Both empty when the codec refuses.
struct Encoded {
    Bytes frame;
    Bytes container;
};

Encoded encode(const Bytes& rgb, int width, int height)
{
    Encoded out;
    ByteBuffer frame;
    unsigned long frameLength = 0;
    if (encode_frame(rgb.data(), width, height, nullptr, &frame, &frameLength) != FRAME_ENCODED)
        return out;
    unsigned long containerLength = 0;
    const ByteBuffer container(huffman_decompress(frame.get(), frameLength, &containerLength));
    if (!container)
        return out;
    out.frame.assign(frame.get(), frame.get() + frameLength);
    out.container.assign(container.get(), container.get() + containerLength);
    return out;
}

class Corpus {
public:
    explicit Corpus(std::string dir) : dir_(std::move(dir)) { ::mkdir(dir_.c_str(), 0777); }

    // Writes prefix + body as one seed.
    void add(const std::string& name, const Bytes& prefix, const Bytes& body)
    {
        std::ofstream file(dir_ + "/" + name, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(prefix.data()),
                   static_cast<std::streamsize>(prefix.size()));
        file.write(reinterpret_cast<const char*>(body.data()),
                   static_cast<std::streamsize>(body.size()));
        ok_ &= static_cast<bool>(file);
        ++written_;
    }
    bool ok() const { return ok_; }
    int written() const { return written_; }

private:
    std::string dir_;
    bool ok_ = true;
    int written_ = 0;
};

Bytes cut(const Bytes& bytes, std::size_t length)
{
    return Bytes(bytes.begin(), bytes.begin() + std::min(length, bytes.size()));
}

Bytes extended(Bytes bytes)
{
    bytes.insert(bytes.end(), 40, 0xA5);
    return bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    ::mkdir(dir.c_str(), 0777);

    Corpus decompress(dir + "/decompress"), container(dir + "/container"),
        frameFile(dir + "/frame_file"), inspect(dir + "/inspect");
    const Bytes listedSize = {0, 0};  // fuzz_frame_inspect: the first size offered

    struct Size {
        int width, height;
    } sizes[] = {{8, 8}, {16, 16}, {48, 32}, {64, 40}, {30, 18}, {128, 96}, {128, 128}};
    for (const Size& s : sizes) {
        for (int seed = 1; seed <= 2; ++seed) {
            const Encoded encoded = encode(picture(s.width, s.height, seed), s.width, s.height);
            if (encoded.frame.empty()) {
                std::fprintf(stderr, "make_seed_corpus: the codec refused a %dx%d picture\n",
                             s.width, s.height);
                return 1;
            }
            const Bytes& frame = encoded.frame;
            const Bytes& plain = encoded.container;
            const std::string base = std::to_string(s.width) + "x" + std::to_string(s.height) +
                                     "-" + std::to_string(seed);
            const Bytes sizeBytes = {even_size_byte(s.width), even_size_byte(s.height)};
            const Bytes frameCut = cut(frame, (COMPRESSED_HEADER_BYTES + frame.size()) / 2);

            decompress.add(base, sizeBytes, frame);
            decompress.add(base + "-cut", sizeBytes, frameCut);
            decompress.add(base + "-extended", sizeBytes, extended(frame));

            container.add(base, sizeBytes, plain);
            container.add(base + "-cut", sizeBytes, cut(plain, plain.size() - 5));

            frameFile.add(base, {}, frame);
            frameFile.add(base + "-cut", {}, frameCut);

            inspect.add(base, listedSize, frame);
            inspect.add(base + "-extended", listedSize, extended(frame));
        }
    }

    // The frame of an input without two distinct values: the bare header.
    Bytes bare(COMPRESSED_HEADER_BYTES, 0);
    bare[260] = 0x08;
    bare[261] = 0x30;
    decompress.add("bare-header", {even_size_byte(16), even_size_byte(16)}, bare);
    frameFile.add("bare-header", {}, bare);
    frameFile.add("empty", {}, {});
    inspect.add("bare-header", listedSize, bare);

    // Container headers alone: all streams empty, and streams announced but absent.
    container.add("empty-streams", {even_size_byte(8), even_size_byte(8)},
                  Bytes(CONTAINER_HEADER_BYTES, 0));
    container.add("absent-streams", {even_size_byte(8), even_size_byte(8)},
                  {0, 0, 0, 40, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF});

    const int written =
        decompress.written() + container.written() + frameFile.written() + inspect.written();
    std::cout << "make_seed_corpus: " << written << " seeds in " << dir << std::endl;
    const bool ok = decompress.ok() && container.ok() && frameFile.ok() && inspect.ok();
    return ok ? 0 : 1;
}
