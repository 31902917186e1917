#include "image_file.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

namespace Sarn::detail {
namespace {

// The still pictures read through Qt's image reader, told by the first bytes of the file.
struct PictureFormat {
    const char* qtName;  // Qt's name of the format
    const char* shown;   // the name messages give
    std::size_t offset;  // where the signature starts
    std::string signature;
};
const PictureFormat kQtFormats[] = {
    {"png", "PNG", 0, std::string("\x89PNG\r\n\x1a\n", 8)},
    {"jpeg", "JPEG", 0, "\xff\xd8\xff"},
    // "BM", the file size, then two reserved 16-bit fields that are zero.
    {"bmp", "BMP", 0, "BM"},
    {"gif", "GIF", 0, "GIF87a"},
    {"gif", "GIF", 0, "GIF89a"},
    {"tiff", "TIFF", 0, std::string("II*\0", 4)},
    {"tiff", "TIFF", 0, std::string("MM\0*", 4)},
    {"webp", "WebP", 8, "WEBP"},  // after "RIFF" and the chunk size
    // The other Netpbm kinds, each followed by white space (binary P6 is read here).
    {"pbm", "PBM", 0, "P1"},
    {"pgm", "PGM", 0, "P2"},
    {"ppm", "PPM", 0, "P3"},
    {"pbm", "PBM", 0, "P4"},
    {"pgm", "PGM", 0, "P5"},
};
const char* const kAllFormats = "PNG, JPEG, BMP, GIF, TIFF, WebP, PBM, PGM or PPM";
// The names that make a file a picture whatever its content.
const char* const kPictureNames[] = {".png",  ".ppm", ".pgm", ".pbm", ".pnm",  ".jpg",
                                     ".jpeg", ".bmp", ".gif", ".tif", ".tiff", ".webp"};
// How much of a file tells its format.
constexpr std::size_t kHeadBytes = 12;

bool startsWith(const std::vector<unsigned char>& bytes, std::size_t offset,
                const std::string& signature)
{
    return bytes.size() >= offset + signature.size() &&
           std::memcmp(bytes.data() + offset, signature.data(), signature.size()) == 0;
}

const PictureFormat* qtFormatOf(const std::vector<unsigned char>& bytes)
{
    for (const PictureFormat& format : kQtFormats) {
        if (!startsWith(bytes, format.offset, format.signature))
            continue;
        if (format.offset == 8 && !startsWith(bytes, 0, "RIFF"))
            continue;
        if (std::strcmp(format.qtName, "bmp") == 0 &&
            !(bytes.size() >= 10 && std::all_of(bytes.begin() + 6, bytes.begin() + 10,
                                                [](unsigned char b) { return b == 0; })))
            continue;
        if (format.signature[0] == 'P' && !(bytes.size() > 2 && std::isspace(bytes[2])))
            continue;
        return &format;
    }
    return nullptr;
}

bool isPpm(const std::vector<unsigned char>& bytes) { return startsWith(bytes, 0, "P6"); }

// Larger header numbers are refused, so sizes stay within the signed 32-bit range the
// program uses for widths and heights.
const std::uint64_t kMaxDimension = 0x7fffffff;

// Header of a binary PPM: "P6", width, height and maxval as decimal numbers separated by
// white space, where '#' starts a comment that runs to the end of the line; then exactly one
// white-space byte and width * height * 3 bytes of R, G, B.
class PpmHeaderReader {
public:
    explicit PpmHeaderReader(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}

    // The next number of the header; false when there is none.
    bool number(std::uint64_t& value)
    {
        skipSpaceAndComments();
        const std::size_t start = at_;
        value = 0;
        while (at_ < bytes_.size() && std::isdigit(bytes_[at_])) {
            value = value * 10 + (bytes_[at_] - '0');
            if (value > kMaxDimension)
                return false;
            ++at_;
        }
        return at_ > start;
    }

    // Consumes the single white-space byte before the pixels.
    bool endOfHeader()
    {
        if (at_ >= bytes_.size() || !std::isspace(bytes_[at_]))
            return false;
        ++at_;
        return true;
    }

    std::size_t offset() const { return at_; }
    void skip(std::size_t count) { at_ += count; }

private:
    void skipSpaceAndComments()
    {
        while (at_ < bytes_.size()) {
            if (std::isspace(bytes_[at_])) {
                ++at_;
            } else if (bytes_[at_] == '#') {
                while (at_ < bytes_.size() && bytes_[at_] != '\n')
                    ++at_;
            } else {
                break;
            }
        }
    }

    const std::vector<unsigned char>& bytes_;
    std::size_t at_ = 0;
};

bool readPpm(const std::vector<unsigned char>& bytes, Picture& picture, std::string& error)
{
    PpmHeaderReader header(bytes);
    header.skip(2);  // "P6", checked by the caller
    std::uint64_t width = 0, height = 0, maxval = 0;
    if (!header.number(width) || !header.number(height) || !header.number(maxval) ||
        !header.endOfHeader()) {
        error = "malformed PPM header";
        return false;
    }
    if (width == 0 || height == 0) {
        error = "PPM image has no pixels";
        return false;
    }
    if (maxval != 255) {
        error = "PPM maxval " + std::to_string(maxval) + " is not supported (only 255)";
        return false;
    }
    // width * height * 3 <= the bytes left, tested without forming a product that could overflow
    if (width > (bytes.size() - header.offset()) / 3 / height) {
        error = "PPM pixel data is truncated";
        return false;
    }
    const std::uint64_t size = width * height * 3;
    auto bgr = std::make_shared<std::vector<unsigned char>>(size);
    const unsigned char* rgb = bytes.data() + header.offset();
    for (std::uint64_t i = 0; i < size; i += 3) {
        (*bgr)[i] = rgb[i + 2];
        (*bgr)[i + 1] = rgb[i + 1];
        (*bgr)[i + 2] = rgb[i];
    }
    picture.width = static_cast<std::uint32_t>(width);
    picture.height = static_cast<std::uint32_t>(height);
    picture.pixels = std::move(bgr);
    return true;
}

bool readWithQt(const std::vector<unsigned char>& bytes, const PictureFormat& format,
                Picture& picture, std::string& error)
{
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        error = "file too large";
        return false;
    }
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<int>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format.qtName);
    // A photograph's orientation tag is applied, so that the camera shows it upright.
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull()) {
        if (!QImageReader::supportedImageFormats().contains(format.qtName))
            error = std::string("Qt reads no ") + format.shown +
                    " pictures here (install the Debian package qt5-image-formats-plugins)";
        else
            error = reader.errorString().toStdString();
        return false;
    }
    // Alpha, if any, is dropped; grey and palette images become their RGB colours; of an
    // animation, the first picture is taken.
    image = image.convertToFormat(QImage::Format_RGB888);
    const std::uint32_t width = static_cast<std::uint32_t>(image.width());
    const std::uint32_t height = static_cast<std::uint32_t>(image.height());
    auto bgr = std::make_shared<std::vector<unsigned char>>(std::size_t(width) * height * 3);
    unsigned char* out = bgr->data();
    for (std::uint32_t y = 0; y < height; ++y) {
        const unsigned char* row = image.constScanLine(static_cast<int>(y));
        for (std::uint32_t x = 0; x < width; ++x, out += 3) {
            out[0] = row[3 * x + 2];
            out[1] = row[3 * x + 1];
            out[2] = row[3 * x];
        }
    }
    picture.width = width;
    picture.height = height;
    picture.pixels = std::move(bgr);
    return true;
}

}  // namespace

bool readImageFile(const std::string& path, Picture& picture, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open the file";
        return false;
    }
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                           std::istreambuf_iterator<char>());
    if (file.bad()) {
        error = "cannot read the file";
        return false;
    }
    if (isPpm(bytes))
        return readPpm(bytes, picture, error);
    if (const PictureFormat* format = qtFormatOf(bytes))
        return readWithQt(bytes, *format, picture, error);
    error = std::string("not a ") + kAllFormats + " picture";
    return false;
}

bool isPictureName(const std::string& path)
{
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(std::begin(kPictureNames), std::end(kPictureNames), extension) !=
           std::end(kPictureNames);
}

bool startsLikePicture(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> head(kHeadBytes);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return isPpm(head) || qtFormatOf(head);
}

std::string pictureNames()
{
    std::string names;
    for (const char* name : kPictureNames)
        names += (names.empty() ? "" : ", ") + std::string(name);
    return names;
}

}  // namespace Sarn::detail
