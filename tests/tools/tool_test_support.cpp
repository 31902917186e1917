/*
 * Runs the command-line tool as a child process and gives tests what they compare it with:
 * generated pixels, pictures and raw files, and the results of the pipeline called in-process. A
 * test can save a pattern_rgb picture, run the tool on it and check the files against run_pipeline
 * on the same pixels. Relative paths mean the same to both sides, because the child process
 * inherits the current directory.
 */
#include "tests/tools/tool_test_support.h"

#include "tests/support/temp_dir.h"

#include <QByteArray>
#include <QImage>
#include <QProcess>
#include <QStringList>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

ToolResult run_tool(const std::vector<std::string>& args)
{
    QStringList arguments;
    for (const std::string& a : args)
        arguments << QString::fromStdString(a);
    QProcess tool;
    tool.start(QStringLiteral(OCULET_FRAME_TOOL), arguments);
    ToolResult result;
    // A tool that cannot start, or runs past two minutes, is killed, and the result goes back with
    // its initial values.
    if (!tool.waitForStarted(30000) || !tool.waitForFinished(120000)) {
        tool.kill();
        tool.waitForFinished(5000);
        return result;
    }
    result.out = tool.readAllStandardOutput().toStdString();
    result.err = tool.readAllStandardError().toStdString();
    if (tool.exitStatus() == QProcess::NormalExit)
        result.status = tool.exitCode();
    return result;
}

Bytes pattern_rgb(int width, int height)
{
    Bytes rgb(3 * size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgb[3 * (size_t(y) * width + x)];
            p[0] = static_cast<unsigned char>((5 * x + 3 * y) % 256);
            p[1] = static_cast<unsigned char>((x * y + 40) % 256);
            // Blue alternates every four columns, which puts a sharp edge inside each 8-pixel
            // tile. The cast wraps negative values: at y = 101, 200 - 202 = -2 becomes 254.
            p[2] = static_cast<unsigned char>(x % 8 < 4 ? 200 - 2 * y : 30 + y);
        }
    return rgb;
}

void save_picture(const std::string& path, const Bytes& rgb, int width, int height)
{
    // The stride is given because rows here are packed, while QImage otherwise expects each to
    // start on a 4-byte boundary. The image only borrows rgb's memory.
    const QImage image(rgb.data(), width, height, 3 * width, QImage::Format_RGB888);
    if (!image.save(QString::fromStdString(path)))
        throw std::runtime_error("cannot save test picture " + path);
}

namespace {

// CRC-32 as PNG chunks carry it (reflected, polynomial 0xEDB88320).
unsigned long crc32_of(const Bytes& bytes)
{
    unsigned long crc = 0xFFFFFFFFul;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (crc & 1 ? 0xEDB88320ul : 0);
    }
    return crc ^ 0xFFFFFFFFul;
}

void append_be32(Bytes& out, unsigned long value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

}  // namespace

// The added iCCP chunk is well formed and its checksum is right; only the profile inside is bad,
// since 20 zero bytes are shorter than the 128-byte header of an ICC profile.
Bytes with_bad_colour_profile(const Bytes& png)
{
    // Name "icc", compression method 0, then a zlib stream of 20 zero bytes (qCompress puts
    // the length in front of it).
    const QByteArray profile = qCompress(QByteArray(20, '\0')).mid(4);
    Bytes typeAndData = {'i', 'C', 'C', 'P', 'i', 'c', 'c', 0, 0};
    typeAndData.insert(typeAndData.end(), profile.begin(), profile.end());
    Bytes chunk;
    // A PNG chunk's length counts its data without the 4-byte type, though the checksum below
    // covers both.
    append_be32(chunk, typeAndData.size() - 4);
    chunk.insert(chunk.end(), typeAndData.begin(), typeAndData.end());
    append_be32(chunk, crc32_of(typeAndData));
    // After the signature (8 bytes) and the header chunk (25 bytes), before the pixels.
    Bytes out(png.begin(), png.begin() + 33);
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + 33, png.end());
    return out;
}

Bytes load_picture_rgb(const std::string& path, int* width, int* height)
{
    const QImage image =
        QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB888);
    *width = image.width();
    *height = image.height();
    Bytes rgb;
    // Copied row by row, since QImage pads rows to 4 bytes: at width 41 a row holds 123 bytes but
    // takes 124. A picture that fails to load comes back as 0 by 0 with no bytes.
    for (int row = 0; row < image.height(); ++row)
        rgb.insert(rgb.end(), image.constScanLine(row),
                   image.constScanLine(row) + 3 * image.width());
    return rgb;
}

Bytes read_bytes(const std::string& path)
{
    // A missing file reads as empty, so a comparison with expected bytes fails rather than throws.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

PipelineRun run_pipeline(const Bytes& rgb, int width, int height, double exposure)
{
    // The process id keeps test processes running side by side from writing the same file.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("oculet-frame-oracle-" + std::to_string(::getpid()) + ".kwf2"))
                                 .string();
    PipelineRun run = run_pipeline_captured(rgb.data(), width, height, path.c_str(), exposure);
    std::filesystem::remove(path);
    return run;
}

std::string timings_masked(const std::string& record)
{
    static const std::regex time("(seconds: )[^\n]*");
    return std::regex_replace(record, time, "$1<TIME>");
}

std::map<std::string, Bytes> folder_snapshot()
{
    std::map<std::string, Bytes> files;
    // Folders are entered with no bytes, so a new empty folder also changes the snapshot.
    for (const auto& entry : std::filesystem::recursive_directory_iterator("."))
        files[entry.path().string()] =
            entry.is_regular_file() ? read_bytes(entry.path().string()) : Bytes();
    return files;
}

std::string shared_folder()
{
    const std::string folder = std::string(OCULET_SOURCE_DIR) + "/../shared";
    return std::filesystem::is_directory(folder) ? folder : std::string();
}
