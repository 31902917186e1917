// Writes the cases on which the page's WebAssembly decoder is held to this build of the codec:
// each case is a compressed frame, the picture size to decode it at and what this build makes
// of it (the RGB8 picture, or the error code). decoder_test.js runs the same frames through
// decoder.wasm and compares.
//
//   decoder_fixtures OUTDIR     writes OUTDIR/cases.json and one .kwf2 (and .rgb) per case
//
// Good frames come from the codec as the program codes them, in memory (expected: the
// reconstruction it shows), hostile ones are crafted or damaged (expected: what decode_frame
// returns).

#include "codec/codec.h"
#include "codec/compressed_frame.h"
#include "codec/container.h"
#include "codec/huffman.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Writer {
    std::string dir;
    std::ofstream json;
    bool first = true;

    void write_file(const std::string& name, const Bytes& bytes)
    {
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out) {
            std::cerr << "decoder_fixtures: cannot write " << dir << "/" << name << std::endl;
            std::exit(1);
        }
    }

    // Records a case; code and rgb are the expectation.
    void add(const std::string& name, const Bytes& frame, int width, int height, int code,
             const Bytes& rgb)
    {
        write_file(name + ".kwf2", frame);
        json << (first ? "[\n" : ",\n") << "  {\"name\": \"" << name << "\", \"frame\": \"" << name
             << ".kwf2\", \"width\": " << width << ", \"height\": " << height
             << ", \"code\": " << code;
        if (code == FRAME_DECODED) {
            write_file(name + ".rgb", rgb);
            json << ", \"rgb\": \"" << name << ".rgb\"";
        }
        json << "}";
        first = false;
    }

    // A case whose expectation is whatever this build's decode_frame makes of it.
    void add_decoded(const std::string& name, const Bytes& frame, int width, int height)
    {
        ByteBuffer rgb;
        const int code = decode_frame(frame.data(), frame.size(), width, height, nullptr, &rgb);
        const size_t size = code == FRAME_DECODED ? 3 * size_t(width) * size_t(height) : 0;
        add(name, frame, width, height, code, Bytes(rgb.get(), rgb.get() + size));
    }

    // A picture through the codec as the program codes it: expected is the reconstruction the
    // window shows.
    Bytes add_picture(const std::string& name, const Bytes& rgb, int width, int height)
    {
        ByteBuffer frame, shown;
        unsigned long length = 0;
        const int w = width & ~1, h = height & ~1;
        if (encode_frame(rgb.data(), width, height, nullptr, &frame, &length) != FRAME_ENCODED ||
            decode_frame(frame.get(), length, w, h, nullptr, &shown) != FRAME_DECODED) {
            std::cerr << "decoder_fixtures: the codec did not take " << name << std::endl;
            std::exit(1);
        }
        const Bytes published(frame.get(), frame.get() + length);
        add(name, published, w, h, FRAME_DECODED,
            Bytes(shown.get(), shown.get() + 3 * size_t(w) * h));
        return published;
    }
};

Bytes random_picture(std::mt19937& random, int width, int height, int smoothness)
{
    // Noise over a gradient: smoothness 0 is pure noise (long coefficient streams), larger
    // values give the sparse blocks of camera pictures.
    Bytes rgb(size_t(width) * size_t(height) * 3);
    std::uniform_int_distribution<int> noise(0, 255);
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column)
            for (int channel = 0; channel < 3; ++channel) {
                const int base = (row * 255 / height + column * 255 / width * channel) % 256;
                const int value =
                    smoothness ? base + noise(random) / (smoothness * 16) : noise(random);
                rgb[(size_t(row) * width + column) * 3 + channel] =
                    static_cast<unsigned char>(value > 255 ? 255 : value);
            }
    return rgb;
}

// A compressed frame the fixture cannot do without.
Bytes frame_or_exit(unsigned char* frame, unsigned long length)
{
    if (!frame) {
        std::cerr << "decoder_fixtures: huffman_compress failed" << std::endl;
        std::exit(1);
    }
    Bytes out(frame, frame + length);
    std::free(frame);
    return out;
}

Bytes compress(const Bytes& input, const unsigned int* lengths)
{
    unsigned long codebook[256];
    unsigned char order[256];
    huffman_generate_codebook(lengths, codebook, order);
    unsigned long length = 0;
    return frame_or_exit(huffman_compress(input.data(), input.size(), lengths, codebook, &length),
                         length);
}

// Compresses with the Huffman code of the input's own histogram, as the pipeline does.
Bytes compress_own_code(const Bytes& input)
{
    unsigned long length = 0;
    return frame_or_exit(huffman_compress_own_code(input.data(), input.size(), &length), length);
}

// A 64x64 frame whose blocks use about 50 distinct byte values (40 DC values, AC values -1, 0
// and 1, the end-of-block byte and the header's bytes), coded with a unary-shaped code
// (lengths 1, 2, ..., n-1, n-1 by descending frequency): the rare values get code words of
// 33 bits and more, beyond what an unsigned long holds where long has 32 bits.
Bytes long_code_frame(std::mt19937& random)
{
    const int width = 64, height = 64;
    Bytes streams[3];
    std::uniform_int_distribution<int> ac(-1, 1);
    int tile = 0;
    for (int p = 0; p < 3; ++p) {
        const int tiles = p == 0 ? (width / 8) * (height / 8) : (width / 16) * (height / 16);
        for (int t = 0; t < tiles; ++t, ++tile) {
            streams[p].push_back(static_cast<unsigned char>(60 + tile % 40));  // DC
            for (int k = 0; k < 5; ++k)
                streams[p].push_back(static_cast<unsigned char>(ac(random)));
            streams[p].push_back('x');
        }
    }
    Bytes container(12);
    write_container_header(container.data(), streams[0].size(), streams[1].size(),
                           streams[2].size());
    for (const Bytes& s : streams)
        container.insert(container.end(), s.begin(), s.end());

    unsigned long histogram[256] = {};
    for (unsigned char b : container)
        ++histogram[b];
    std::vector<int> present;
    for (int v = 0; v < 256; ++v)
        if (histogram[v])
            present.push_back(v);
    std::stable_sort(present.begin(), present.end(),
                     [&](int a, int b) { return histogram[a] > histogram[b]; });
    unsigned int lengths[256] = {};
    for (size_t i = 0; i < present.size(); ++i)
        lengths[present[i]] = static_cast<unsigned int>(i + 1 < present.size() ? i + 1 : i);
    if (present.size() < 35 || present.size() > HUFFMAN_MAX_DECODABLE_LENGTH) {
        std::cerr << "decoder_fixtures: the long-code frame has only " << present.size()
                  << " distinct values" << std::endl;
        std::exit(1);
    }
    return compress(container, lengths);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: decoder_fixtures OUTDIR" << std::endl;
        return 2;
    }
    Writer w;
    w.dir = argv[1];
    QDir().mkpath(QString::fromStdString(w.dir));
    w.json.open(w.dir + "/cases.json");
    std::mt19937 random(20261222);

    // Good frames: random pictures of sizes with and without tiles left over, and odd sizes
    // that the codec crops.
    struct Size {
        int width, height, smoothness;
    };
    const Size sizes[] = {{8, 8, 0},   {16, 8, 1},    {10, 14, 0},    {23, 17, 2},
                          {96, 64, 0}, {640, 480, 2}, {1920, 1080, 4}};
    Bytes vga;
    for (const Size& s : sizes) {
        const Bytes frame = w.add_picture(
            "random_" + std::to_string(s.width) + "x" + std::to_string(s.height),
            random_picture(random, s.width, s.height, s.smoothness), s.width, s.height);
        if (s.width == 640)
            vga = frame;
    }

    // The test pictures, when they are there.
    const QString images = QStringLiteral(OCULET_SOURCE_DIR "/../shared/images");
    const QStringList names = QDir(images).entryList({"*.png"}, QDir::Files, QDir::Name);
    if (names.isEmpty())
        std::cerr << "decoder_fixtures: no test pictures in " << images.toStdString()
                  << "; random frames only" << std::endl;
    for (const QString& name : names) {
        const QImage image = QImage(images + "/" + name).convertToFormat(QImage::Format_RGB888);
        Bytes rgb(size_t(image.width()) * image.height() * 3);
        for (int row = 0; row < image.height(); ++row)
            std::copy_n(image.constScanLine(row), 3 * image.width(),
                        rgb.begin() + 3L * row * image.width());
        w.add_picture("picture_" + QFileInfo(name).baseName().toStdString(), rgb, image.width(),
                      image.height());
    }

    w.add_decoded("long_code_words", long_code_frame(random), 64, 64);

    // Hostile frames. Each is decoded here too; the browser must agree, error or picture.
    w.add_decoded("empty", {}, 640, 480);
    w.add_decoded("header_only_261", Bytes(vga.begin(), vga.begin() + 261), 640, 480);
    w.add_decoded("cut_in_half", Bytes(vga.begin(), vga.begin() + vga.size() / 2), 640, 480);
    w.add_decoded("cut_after_header", Bytes(vga.begin(), vga.begin() + 270), 640, 480);
    Bytes flipped = vga;
    flipped[vga.size() / 3] ^= 0x10;
    w.add_decoded("bit_flipped", flipped, 640, 480);
    Bytes oversubscribed = vga;
    oversubscribed[0] = oversubscribed[1] = 1;
    oversubscribed[2] = 1;
    w.add_decoded("oversubscribed_code", oversubscribed, 640, 480);
    Bytes tooLong = vga;
    tooLong[7] = HUFFMAN_MAX_DECODABLE_LENGTH + 1;
    w.add_decoded("code_length_58", tooLong, 640, 480);
    Bytes noCode(vga.size(), 0);
    noCode[260] = 0x10;  // bit count announces code bits that no value could be read from
    w.add_decoded("no_code_words", noCode, 640, 480);
    Bytes longCount = vga;
    longCount[256] = 0x7f;  // bit count far beyond the data
    w.add_decoded("bit_count_past_data", longCount, 640, 480);
    Bytes trailing = vga;
    trailing.insert(trailing.end(), 1000, 0xAB);
    w.add_decoded("bytes_after_frame", trailing, 640, 480);
    w.add_decoded("random_bytes", random_picture(random, 100, 10, 0), 640, 480);
    w.add_decoded("wrong_size_smaller", vga, 320, 240);
    w.add_decoded("wrong_size_larger", vga, 1280, 960);
    for (const Size& bad : {Size{7, 8, 0}, Size{8, 7, 0}, Size{6, 6, 0}, Size{641, 480, 0}})
        w.add_decoded("bad_size_" + std::to_string(bad.width) + "x" + std::to_string(bad.height),
                      vga, bad.width, bad.height);

    // Containers whose stream lengths pass a 32-bit sum (they wrap to a small number) and
    // whose streams start far outside the data.
    Bytes wrapping(40, 0x11);
    write_container_header(wrapping.data(), 0x7FFFFFFF, 0x7FFFFFFF, 0x10);
    w.add_decoded("stream_lengths_wrap_32_bits", compress_own_code(wrapping), 64, 64);
    Bytes announced(40, 0x22);
    write_container_header(announced.data(), 20, 20, 20);
    w.add_decoded("streams_longer_than_container", compress_own_code(announced), 64, 64);
    w.add_decoded("container_under_12_bytes", compress_own_code({1, 2, 3, 4, 5}), 64, 64);

    w.json << "\n]\n";
    w.json.close();
    return w.json ? 0 : 1;
}
