// The emulated sensor's picture sources: the test pattern at any size, picture files (PNG,
// PPM, JPEG, BMP, ...), folders of them, "none", and what conversion to RGB8 makes of each.

#include "tests/camera/emulator_fixture.h"

#include <QColor>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QString>

#include <chrono>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// A fresh folder for fixture files, removed with everything in it.
class TempFolder {
public:
    // mkdtemp writes the chosen name over the XXXXXX in place, so it needs the string's own
    // writable buffer, and path_ is taken from that string afterwards. A null return throws, which
    // fails the test before it writes a fixture anywhere.
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "sarn-test-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a temporary folder");
        path_ = pattern;
    }
    ~TempFolder()
    {
        // The error_code overload reports a failed removal through its argument instead of
        // throwing, which matters because an exception leaving a destructor ends the program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Joins the name to the folder and creates nothing. A name with a slash, such as
    // "mixed/a.ppm", needs its subfolder made first.
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string path() const { return path_.string(); }

private:
    fs::path path_;
};

// A small picture with a different colour at every pixel.
struct RgbPicture {
    int width, height;
    // Three bytes per pixel in R, G, B order, rows from top to bottom with no padding, so pixel
    // (x, y) starts at 3 * (y * width + x).
    std::vector<unsigned char> rgb;
};

// Byte i is seed + 37 * i modulo 256. With seed 11 the first pixel is (11, 48, 85) and the second
// (122, 159, 196). The first bytes of the pixels step by 111, which is odd, so they repeat only
// after 256 pixels; keep fixtures below that if every pixel has to differ.
RgbPicture makePicture(int width, int height, int seed)
{
    RgbPicture p{width, height, std::vector<unsigned char>(3 * width * height)};
    for (std::size_t i = 0; i < p.rgb.size(); ++i)
        p.rgb[i] = static_cast<unsigned char>(seed + 37 * i);
    return p;
}

// Has the same signature as writePpm so that either fits the function pointer in a test table. It
// returns void because ASSERT_TRUE needs that, and a failed save leaves this helper only, not the
// test that called it.
void writePng(const RgbPicture& p, const std::string& path)
{
    QImage image(p.width, p.height, QImage::Format_RGB888);  // rows are padded to 4 bytes
    // Copied row by row because the two layouts differ: a picture 5 pixels wide has 15 bytes a row
    // here and 16 in the QImage, so one copy of the whole block would shift every row after the
    // first.
    for (int y = 0; y < p.height; ++y)
        std::memcpy(image.scanLine(y), &p.rgb[3 * y * p.width], 3 * p.width);
    ASSERT_TRUE(image.save(QString::fromStdString(path), "PNG"));
}

// Saved by Qt in `format`, with an orientation tag that turns it when one is given; returns the
// pixels Qt reads back from the file, upright (JPEG is lossy).
RgbPicture writeWithQt(const RgbPicture& p, const std::string& path, const char* format,
                       QImageIOHandler::Transformations turn = QImageIOHandler::TransformationNone)
{
    QImage image(p.width, p.height, QImage::Format_RGB888);
    for (int y = 0; y < p.height; ++y)
        std::memcpy(image.scanLine(y), &p.rgb[3 * y * p.width], 3 * p.width);
    QImageWriter writer(QString::fromStdString(path), format);
    writer.setTransformation(turn);
    // EXPECT and not ASSERT, since a function that returns a value cannot use the fatal form.
    // After a failed write the code goes on to read the file back.
    EXPECT_TRUE(writer.write(image));
    QImageReader reader(QString::fromStdString(path), format);
    // Without this the reader ignores the orientation tag and returns the pixels as stored. With
    // it, a 17x9 picture tagged with a quarter turn comes back as 9x17.
    reader.setAutoTransform(true);
    // The reader picks a pixel format that suits the file, so the picture is brought to three
    // bytes per pixel before its rows are copied.
    const QImage back = reader.read().convertToFormat(QImage::Format_RGB888);
    // The size comes from the picture read back, not from p, because a quarter turn swaps the
    // sides. Each row is copied up to 3 * width bytes, which leaves out QImage's padding.
    RgbPicture read{back.width(), back.height(), {}};
    for (int y = 0; y < back.height(); ++y)
        read.rgb.insert(read.rgb.end(), back.constScanLine(y),
                        back.constScanLine(y) + 3 * back.width());
    return read;
}

// Binary mode and a std::string keep zero bytes and line ends as given. The stream is a temporary,
// so the file is flushed and closed when the statement ends and a camera may open it straight
// away.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Writes a binary PPM: the text header, then the pixels exactly as RgbPicture holds them. The "#
// fixture" line makes every file from here carry a header comment the parser has to skip.
void writePpm(const RgbPicture& p, const std::string& path)
{
    writeFile(path, "P6\n# fixture\n" + std::to_string(p.width) + " " + std::to_string(p.height) +
                        "\n255\n" + std::string(p.rgb.begin(), p.rgb.end()));
}

// Compares whole frames with an RgbPicture, in both the sensor's byte order and after conversion,
// using files from a folder that is new for each test.
class SourceTest : public EmulatorTest {
protected:
    // The next result of `camera` against `expected`.
    static void expectFrame(Sarn::CInstantCamera& camera, const RgbPicture& expected,
                            std::uint64_t* frameNumber = nullptr)
    {
        Sarn::CGrabResultPtr result;
        ASSERT_TRUE(camera.fetchResult(5000, result, Sarn::TimeoutReturnFalse));
        // Stored before the comparison, so the caller has the number even when the pixels turn out
        // wrong. A failed fetch returns earlier and leaves it untouched.
        if (frameNumber)
            *frameNumber = result->frameNumber();
        expectResult(result, expected);
    }

    // A result against `expected`: its size, its native BGR pixels and its RGB8 conversion.
    static void expectResult(const Sarn::CGrabResultPtr& result, const RgbPicture& expected)
    {
        ASSERT_TRUE(result->GrabSucceeded());
        EXPECT_EQ(result->GetWidth(), static_cast<std::uint32_t>(expected.width));
        EXPECT_EQ(result->GetHeight(), static_cast<std::uint32_t>(expected.height));
        EXPECT_EQ(result->pixelType(), Sarn::PixelType_BGR8);
        // Fatal because the comparison below relies on it: an equal size also means a multiple of
        // 3, which keeps swapped[i + 2] inside the buffer.
        ASSERT_EQ(result->pixelBytes(), expected.rgb.size());
        const auto* bgr = static_cast<const unsigned char*>(result->pixels());
        std::vector<unsigned char> swapped(bgr, bgr + result->pixelBytes());
        // Exchanges the first and third byte of each pixel, so (B, G, R) becomes (R, G, B) and can
        // be compared with the expected bytes directly.
        for (std::size_t i = 0; i < swapped.size(); i += 3)
            std::swap(swapped[i], swapped[i + 2]);
        EXPECT_EQ(swapped, expected.rgb) << "the sensor's pixels are not the picture in BGR order";

        // The conversion is checked apart from the native bytes above, so a failure shows whether
        // the source or the converter got the picture wrong.
        Sarn::CSarnImage image;
        Sarn::CImageFormatConverter converter;
        converter.setOutputPixelFormat(Sarn::PixelType_RGB8);
        converter.Convert(image, result);
        EXPECT_EQ(image.width(), static_cast<std::uint32_t>(expected.width));
        EXPECT_EQ(image.height(), static_cast<std::uint32_t>(expected.height));
        EXPECT_EQ(image.pixelType(), Sarn::PixelType_RGB8);
        EXPECT_EQ(imageBytes(image), expected.rgb);
    }

    // A member, so it outlives the cameras that a test body holds as locals: they are gone before
    // the files are removed.
    TempFolder folder;
};

TEST_F(SourceTest, PatternSizes)
{
    struct Case {
        const char* source;  // null: SARN_CAMERA unset
        int width, height;
    };
    // The odd sizes catch mistakes that round ones hide: 641 pixels make rows of 1923 bytes, no
    // multiple of 4, and the narrowest patterns have fewer columns than the pattern has bars.
    for (const Case& c :
         {Case{nullptr, 640, 480}, Case{"pattern", 640, 480}, Case{"pattern:641x479", 641, 479},
          Case{"pattern:4x4", 4, 4}, Case{"pattern:1x1", 1, 1}, Case{"pattern:1x9", 1, 9},
          Case{"pattern:9x1", 9, 1}}) {
        SCOPED_TRACE(c.source ? c.source : "unset");
        if (c.source)
            setenv("SARN_CAMERA", c.source, 1);
        else
            unsetenv("SARN_CAMERA");
        // The camera is opened after the environment is set, because the source is read when the
        // device is created.
        auto camera = openCamera();
        camera->beginGrabbing(Sarn::StrategyNewestImageOnly, Sarn::LoopRunByCaller);
        for (int i = 0; i < 2; ++i) {
            std::uint64_t frame = 0;
            const std::vector<unsigned char> rgb = nextRgb(*camera, &frame);
            // The expected picture is drawn for the number the result carries, not for i: with the
            // newest-image strategy frames may be skipped between two fetches.
            EXPECT_EQ(rgb, Sarn::Emulator::patternImage(c.width, c.height, frame));
        }
    }
}

// The formula of the test pattern, checked at points that tell its parts apart.
TEST_F(SourceTest, PatternHasBarsARampAndAMovingBox)
{
    const int w = 640, h = 480;
    auto at = [&](const std::vector<unsigned char>& rgb, int x, int y) {
        const unsigned char* p = &rgb[3 * (y * w + x)];
        return QColor(p[0], p[1], p[2]);
    };
    const std::vector<unsigned char> frame0 = Sarn::Emulator::patternImage(w, h, 0);
    const QColor bars[8] = {QColor(191, 191, 191), QColor(191, 191, 0), QColor(0, 191, 191),
                            QColor(0, 191, 0),     QColor(191, 0, 191), QColor(191, 0, 0),
                            QColor(0, 0, 191),     QColor(0, 0, 0)};
    // Each bar is 640 / 8 = 80 pixels wide. Its first column is checked in the top row and its
    // last column in row 319, the last of the bars: bar 3 runs from x 240 to 319. An edge that is
    // off by one shows the neighbour's colour.
    for (int b = 0; b < 8; ++b) {
        EXPECT_EQ(at(frame0, 80 * b, 0), bars[b]) << "bar " << b;
        EXPECT_EQ(at(frame0, 80 * b + 79, 319), bars[b]) << "bar " << b;
    }
    // The ramp fills rows 320 to 399, from black in the first column to white in the last.
    // Halfway, 320 * 255 / 639 is about 127.7, and the expected 127 shows that the value is
    // rounded down.
    EXPECT_EQ(at(frame0, 0, 320), QColor(0, 0, 0));
    EXPECT_EQ(at(frame0, 639, 399), QColor(255, 255, 255));
    EXPECT_EQ(at(frame0, 320, 350), QColor(127, 127, 127));

    struct BoxCase {
        std::uint64_t frame;
        int firstWhite, lastWhite;  // lastWhite < firstWhite: the box wraps
    };
    const QColor white(255, 255, 255), grey(32, 32, 32);
    // The box is 40 pixels wide and moves 10 to the right per frame, so it is back at the start
    // after 640 / 10 = 64 frames. At frame 63 it starts at 630 and covers 630 to 639 and then 0 to
    // 29. The last number, 64000000449, does not fit in 32 bits and has to look like frame 1.
    for (const BoxCase& c : {BoxCase{0, 0, 39}, BoxCase{1, 10, 49}, BoxCase{63, 630, 29},
                             BoxCase{64, 0, 39}, BoxCase{64 * 1000000007ull + 1, 10, 49}}) {
        SCOPED_TRACE(c.frame);
        const std::vector<unsigned char> rgb = Sarn::Emulator::patternImage(w, h, c.frame);
        for (int x = 0; x < w; ++x) {
            // An unwrapped box is the columns between both ends; a wrapped one is the columns from
            // firstWhite to the right edge together with those from the left edge to lastWhite.
            const bool inBox = c.firstWhite <= c.lastWhite ? x >= c.firstWhite && x <= c.lastWhite
                                                           : x >= c.firstWhite || x <= c.lastWhite;
            // Rows 400 and 479 are the first and last of the box's band. ASSERT ends the test at
            // the first wrong column instead of reporting hundreds of them.
            ASSERT_EQ(at(rgb, x, 400), inBox ? white : grey) << "x " << x;
            ASSERT_EQ(at(rgb, x, 479), inBox ? white : grey) << "x " << x;
        }
    }
}

TEST_F(SourceTest, ImageFilesComeOutByteForByte)
{
    struct Case {
        const char* name;
        void (*write)(const RgbPicture&, const std::string&);
    };
    // The third case holds PNG data under a .ppm name, so it passes only if the content decides
    // the format. The picture is 5 pixels wide so that its PNG rows are padded in memory.
    for (const Case& c :
         {Case{"odd.png", writePng}, Case{"odd.ppm", writePpm}, Case{"png-named.ppm", writePng}}) {
        SCOPED_TRACE(c.name);
        const RgbPicture picture = makePicture(5, 3, 11);
        c.write(picture, folder.file(c.name));
        auto camera = grabbingCamera(folder.file(c.name));
        expectFrame(*camera, picture);
        expectFrame(*camera, picture);  // the same picture in every frame
    }
}

// Any still picture Qt reads repeats as a PNG does, told by its content whatever its name,
// in a folder too: a JPEG was taken for a video file once, and gave one frame.
TEST_F(SourceTest, JpegBmpAndPgmPicturesRepeatInEveryFrame)
{
    struct Case {
        const char* name;
        const char* format;
        QImageIOHandler::Transformations turn;
    };
    const RgbPicture original = makePicture(17, 9, 3);
    const auto none = QImageIOHandler::TransformationNone;
    for (const Case& c : {Case{"photo.jpg", "JPEG", none}, Case{"photo.JPEG", "JPEG", none},
                          Case{"jpeg-content.bin", "JPEG", none},
                          // a photograph taken with the camera turned: shown upright
                          Case{"turned.jpg", "JPEG", QImageIOHandler::TransformationRotate90},
                          Case{"picture.bmp", "BMP", none}, Case{"bmp-content.dat", "BMP", none}}) {
        SCOPED_TRACE(c.name);
        // The expected picture is what Qt reads back from the file, because JPEG compression
        // changes the values of the original.
        const RgbPicture picture = writeWithQt(original, folder.file(c.name), c.format, c.turn);
        // Checks the fixture itself: if the orientation tag were lost on writing, the width would
        // stay 17 and the case would no longer test turning.
        ASSERT_EQ(picture.width, c.turn == none ? 17 : 9);
        auto camera = grabbingCamera(folder.file(c.name), 200);
        std::uint64_t first = 0, last = 0;
        expectFrame(*camera, picture, &first);
        for (int frame = 0; frame < 4; ++frame)
            expectFrame(*camera, picture, &last);
        // A higher number shows that the later pictures came from new frames and not from the
        // first one handed out again.
        EXPECT_GT(last, first);
    }
    // The other Netpbm kinds: grey levels become grey pixels.
    writeFile(folder.file("grey.pgm"), std::string("P5\n3 2\n255\n\x00\x10\x20\x80\xc0\xff", 17));
    // The text form of the same six levels: 16 is 0x10, 128 is 0x80 and 192 is 0xc0, so both files
    // share one expected picture. The name has no extension, which leaves the content to identify
    // it.
    writeFile(folder.file("text-grey"), "P2\n3 2\n255\n0 16 32\n128 192 255\n");
    RgbPicture grey{3, 2, {}};
    // Each level is written three times, once per channel: 0x80 becomes the pixel (128, 128, 128).
    for (unsigned char level : {0x00, 0x10, 0x20, 0x80, 0xc0, 0xff})
        grey.rgb.insert(grey.rgb.end(), 3, level);
    for (const char* name : {"grey.pgm", "text-grey"}) {
        SCOPED_TRACE(name);
        auto camera = grabbingCamera(folder.file(name), 200);
        expectFrame(*camera, grey);
        expectFrame(*camera, grey);
    }

    // A second folder, because the fixture's own already holds the pictures written above and they
    // would join the sequence.
    TempFolder pictures;
    const RgbPicture a = writeWithQt(original, pictures.file("a.jpg"), "JPEG");
    const RgbPicture b = writeWithQt(makePicture(4, 4, 9), pictures.file("b.BMP"), "BMP");
    auto camera = grabbingCamera(pictures.path(), 200);
    // Frame n is picture n mod 2 in name order. Only the newest frame is kept, so a reader
    // slowed by a loaded machine may skip some: each is checked against its own number.
    const RgbPicture* const inOrder[] = {&a, &b};
    bool seen[2] = {false, false};
    // Stops as soon as both pictures were seen. A reader that happens to skip an odd number of
    // frames each time gets the same picture again, hence up to eight tries.
    for (int frame = 0; frame < 8 && !(seen[0] && seen[1]); ++frame) {
        Sarn::CGrabResultPtr result;
        ASSERT_TRUE(camera->fetchResult(5000, result, Sarn::TimeoutReturnFalse));
        const std::uint64_t which = result->frameNumber() % 2;
        SCOPED_TRACE("frame " + std::to_string(result->frameNumber()));
        // Uses expectResult on a result fetched here, since the frame number has to be known
        // before the expected picture can be chosen.
        expectResult(result, *inOrder[which]);
        seen[which] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1]) << "a folder source shows each of its pictures in turn";
}

TEST_F(SourceTest, PpmHeaderMayCarryCommentsAnywhere)
{
    const RgbPicture picture = makePicture(2, 2, 5);
    // Comments follow the magic number, the width without a space between, and a line that begins
    // with a blank. What remains is P6, 2, 2 and 255; the one newline after 255 ends the header,
    // and the next 2 * 2 * 3 = 12 bytes are the pixels.
    writeFile(folder.file("c.ppm"), "P6 #a\n2#b\n #c\n2 255\n" +
                                        std::string(picture.rgb.begin(), picture.rgb.end()) +
                                        "trailing bytes are ignored");
    auto camera = grabbingCamera(folder.file("c.ppm"));
    expectFrame(*camera, picture);
}

TEST_F(SourceTest, FolderPlaysItsImagesInNameOrderAndLoops)
{
    // The widths 2, 3 and 1 differ, so the width alone tells which picture a frame shows. The last
    // two have the same number of bytes, so a size check would not separate them.
    const RgbPicture pictures[3] = {makePicture(2, 2, 1), makePicture(3, 1, 2),
                                    makePicture(1, 3, 3)};
    writePng(pictures[0], folder.file("a.png"));
    writePpm(pictures[1], folder.file("b.PPM"));
    writePpm(pictures[2], folder.file("c.ppm"));
    // Neither this file nor the folder named d.png may count as a picture: a fourth entry would
    // break the frame % 3 order below.
    writeFile(folder.file("notes.txt"), "not an image");
    fs::create_directory(folder.file("d.png"));  // a folder, not an image
    auto camera = grabbingCamera(folder.path(), 200);
    std::uint64_t frame = 0;
    // Runs until a frame numbered 7 or higher was checked, which is past two full rounds of three.
    // Skipped frames make for fewer passes but do not upset the check, as the picture follows from
    // the number.
    do {
        SCOPED_TRACE(frame);
        Sarn::CGrabResultPtr result;
        ASSERT_TRUE(camera->fetchResult(5000, result, Sarn::TimeoutReturnFalse));
        frame = result->frameNumber();
        const RgbPicture& expected = pictures[frame % 3];
        ASSERT_EQ(result->GetWidth(), static_cast<std::uint32_t>(expected.width));
        Sarn::CSarnImage image;
        // No output format is set here, so this also relies on a new converter giving RGB8.
        Sarn::CImageFormatConverter().Convert(image, result);
        EXPECT_EQ(imageBytes(image), expected.rgb);
    } while (frame < 7);
}

TEST_F(SourceTest, SourceIsReadWhenTheDeviceIsCreated)
{
    setenv("SARN_CAMERA", "pattern:4x4", 1);
    Sarn::ISarnDevice* device = createDevice();
    setenv("SARN_CAMERA", "pattern:8x8", 1);
    Sarn::CInstantCamera camera(device);
    camera.open();
    camera.beginGrabbing(Sarn::StrategyNewestImageOnly, Sarn::LoopRunByCaller);
    // 4 * 4 * 3 = 48 bytes; had the later value been used, 8x8 would give 192.
    EXPECT_EQ(nextRgb(camera).size(), 4u * 4 * 3);

    // The control interface wins over the environment.
    Sarn::Emulator::setSource("pattern:2x3");
    // The environment still says 8x8 at this point, so 2 * 3 * 3 = 18 bytes can only come from
    // setSource.
    auto overridden = openCamera();
    overridden->beginGrabbing(Sarn::StrategyNewestImageOnly, Sarn::LoopRunByCaller);
    EXPECT_EQ(nextRgb(*overridden).size(), 2u * 3 * 3);
}

// What a source cannot be. Each makes createDevice raise with a description that starts
// with where the value came from and says what is wrong.
TEST_F(SourceTest, UnusableSourcesAreRefusedAtDeviceCreation)
{
    writeFile(folder.file("text.png"), "plain text");
    // A 4x4 picture needs 48 bytes of pixels; 47 is one short.
    writeFile(folder.file("short.ppm"), "P6\n4 4\n255\n" + std::string(47, 'x'));
    // Above a maxval of 255 a sample takes two bytes, so these 6 bytes are one complete pixel. The
    // refusal is therefore about the maxval and not about missing data.
    writeFile(folder.file("deep.ppm"), "P6\n1 1\n65535\n" + std::string(6, 'x'));
    writeFile(folder.file("empty.ppm"), "P6\n0 3\n255\n");
    // Neither number fits in 32 bits and their product does not fit in 64, so the header has to be
    // refused before a buffer size is computed from it.
    writeFile(folder.file("huge.ppm"), "P6\n99999999999 99999999999\n255\n" + std::string(6, 'x'));
    writeFile(folder.file("noheader.ppm"), "P6\n4 \n");
    std::string png(8, '\0');
    {
        writePng(makePicture(4, 4, 0), folder.file("whole.png"));
        std::ifstream in(folder.file("whole.png"), std::ios::binary);
        png.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Half of a real PNG keeps its signature, so the file is recognised as a PNG and fails later,
    // while it is being read.
    writeFile(folder.file("cut.png"), png.substr(0, png.size() / 2));
    writeFile(folder.file("cut.jpg"), "\xff\xd8\xff\xe0 and then nothing of a JPEG");
    // The length 4 is given because the literal has a zero byte inside, where the plain
    // constructor would stop.
    writeFile(folder.file("fake.tiff"), std::string("II*\0", 4) + "no directory follows");
    fs::create_directory(folder.file("empty"));
    fs::create_directory(folder.file("mixed"));
    // A good picture sorted before a bad one: the folder is still refused as a whole when the
    // device is created, and the message names the bad file.
    writePpm(makePicture(1, 1, 0), folder.file("mixed/a.ppm"));
    writeFile(folder.file("mixed/b.ppm"), "P7\n1 1\n255\nx");  // a PAM, which nothing here reads

    struct Case {
        std::string source;
        std::string expected;  // the whole description, or its start when it ends with "..."
    };
    const std::string f = folder.path() + "/";
    for (const Case& c : {
             Case{"pattern:", "SARN_CAMERA: 'pattern:' is not a pattern size (pattern:WxH with W "
                              "and H from 1 to 16384)"},
             Case{"pattern:0x5", "SARN_CAMERA: 'pattern:0x5' is not a pattern size..."},
             Case{"pattern:5x", "SARN_CAMERA: 'pattern:5x' is not a pattern size..."},
             Case{"pattern:5x5x5", "SARN_CAMERA: 'pattern:5x5x5' is not a pattern size..."},
             Case{"pattern:-5x5", "SARN_CAMERA: 'pattern:-5x5' is not a pattern size..."},
             Case{"pattern:16385x1", "SARN_CAMERA: 'pattern:16385x1' is not a pattern size..."},
             Case{"patterns",
                  "SARN_CAMERA: 'patterns' is neither a pattern nor an existing file or folder"},
             Case{f + "missing.png",
                  "SARN_CAMERA: '" + f +
                      "missing.png' is neither a pattern nor an existing file or folder"},
             Case{f + "text.png",
                  "SARN_CAMERA: cannot read image file '" + f +
                      "text.png': not a PNG, JPEG, BMP, GIF, TIFF, WebP, PBM, PGM or PPM picture"},
             Case{f + "short.ppm", "SARN_CAMERA: cannot read image file '" + f +
                                       "short.ppm': PPM pixel data is truncated"},
             Case{f + "deep.ppm", "SARN_CAMERA: cannot read image file '" + f +
                                      "deep.ppm': PPM maxval 65535 is not supported (only 255)"},
             Case{f + "empty.ppm", "SARN_CAMERA: cannot read image file '" + f +
                                       "empty.ppm': PPM image has no pixels"},
             Case{f + "huge.ppm",
                  "SARN_CAMERA: cannot read image file '" + f + "huge.ppm': malformed PPM header"},
             Case{f + "noheader.ppm", "SARN_CAMERA: cannot read image file '" + f +
                                          "noheader.ppm': malformed PPM header"},
             Case{f + "cut.png", "SARN_CAMERA: cannot read image file '" + f + "cut.png': ..."},
             Case{f + "cut.jpg", "SARN_CAMERA: cannot read image file '" + f + "cut.jpg': ..."},
             Case{f + "fake.tiff", "SARN_CAMERA: cannot read image file '" + f + "fake.tiff': ..."},
             Case{f + "empty", "SARN_CAMERA: folder '" + f +
                                   "empty' holds no picture file (.png, .ppm, .pgm, .pbm, .pnm, "
                                   ".jpg, .jpeg, .bmp, .gif, .tif, .tiff, .webp)"},
             Case{f + "mixed", "SARN_CAMERA: cannot read image file '" + f +
                                   "mixed/b.ppm': not a PNG, JPEG, BMP, GIF, TIFF, WebP, PBM, PGM "
                                   "or PPM picture"},
         }) {
        SCOPED_TRACE(c.source);
        setenv("SARN_CAMERA", c.source.c_str(), 1);
        try {
            Sarn::ISarnDevice* device = createDevice();
            // Reached only if a source was accepted by mistake; the device is given back before
            // the failure is recorded, so the remaining cases still run.
            Sarn::CTlFactory::GetInstance().destroyDevice(device);
            ADD_FAILURE() << "no error";
        } catch (const GenICam::RuntimeException& error) {
            const std::string text = error.GetDescription();
            // The dots mean "or longer" only at the very end of the expected text, hence the test
            // of dots + 3 against its size. For 'pattern:0x5' the comparison then covers the text
            // up to "is not a pattern size".
            const std::size_t dots = c.expected.rfind("...");
            if (dots != std::string::npos && dots + 3 == c.expected.size())
                EXPECT_EQ(text.substr(0, dots), c.expected.substr(0, dots)) << text;
            else
                EXPECT_EQ(text, c.expected);
        }
    }
}

TEST_F(SourceTest, NoneMeansNoCameraIsPresent)
{
    setenv("SARN_CAMERA", "none", 1);
    EXPECT_THROW(createDevice(), GenICam::RuntimeException);
    // Cleared so that the second refusal is due to setSource alone; with the variable still at
    // "none" it would prove nothing.
    unsetenv("SARN_CAMERA");
    Sarn::Emulator::setSource("none");
    EXPECT_THROW(createDevice(), GenICam::RuntimeException);
}

// The converted image is the caller's: later grabs do not change it, and converting into
// it again replaces it.
TEST_F(SourceTest, ConvertedImageBelongsToTheCaller)
{
    auto camera = grabbingCamera("pattern:64x8", 200);
    Sarn::CImageFormatConverter converter;
    Sarn::CSarnImage image;
    Sarn::CGrabResultPtr result;
    ASSERT_TRUE(camera->fetchResult(5000, result, Sarn::TimeoutReturnFalse));
    const std::uint64_t first = result->frameNumber();
    converter.Convert(image, result);
    // The address is kept as well as a copy of the bytes, so that the checks below can tell a
    // moved buffer from changed contents.
    const auto* bytes = static_cast<const unsigned char*>(image.GetBuffer());
    const std::vector<unsigned char> copy(bytes, bytes + 64 * 8 * 3);
    EXPECT_EQ(copy, Sarn::Emulator::patternImage(64, 8, first));

    // Later results replace the one converted; the moving box makes their pixels differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(camera->fetchResult(5000, result, Sarn::TimeoutReturnFalse));
    // Fatal, because with the same frame again the unchanged image below would show nothing.
    ASSERT_NE(result->frameNumber(), first);
    // Result and camera are let go before the image is looked at, so an image that still leaned on
    // either would show it in the checks that follow.
    result.release();
    camera->close();
    camera.reset();
    EXPECT_EQ(image.GetBuffer(), bytes);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + copy.size()), copy);

    // An image of another size replaces it.
    auto small = grabbingCamera("pattern:3x2", 200);
    ASSERT_TRUE(small->fetchResult(5000, result, Sarn::TimeoutReturnFalse));
    // From here on the old address in bytes must not be read: a conversion to another size may
    // replace the buffer.
    converter.Convert(image, result);
    EXPECT_EQ(image.width(), 3u);
    EXPECT_EQ(image.height(), 2u);
    EXPECT_EQ(imageBytes(image), Sarn::Emulator::patternImage(3, 2, result->frameNumber()));
}

// A held picture is swapped into the image once and found there on the next conversion of the
// same picture; what was written through the writable buffer, another picture of the same size
// (in a folder, or a new camera's at the freed one's address) and a trip through the other
// order each make the conversion swap again.
TEST_F(SourceTest, ConvertingTheSamePictureAgainGivesItsPixels)
{
    TempFolder folder;
    // Same size, but every byte differs by one, so a converter that recognised a picture by its
    // size alone would return the wrong pixels.
    const RgbPicture first = makePicture(6, 4, 1), second = makePicture(6, 4, 2);
    writePpm(first, folder.file("a.ppm"));
    writePpm(second, folder.file("b.ppm"));
    Sarn::CImageFormatConverter converter;
    Sarn::CSarnImage image;
    Sarn::CGrabResultPtr result;
    // Works on the one converter, image and result declared above, so what an earlier call left in
    // the image carries over to the next. It returns a copy of the bytes, which later calls do not
    // touch.
    auto convertNext = [&](Sarn::CInstantCamera& camera) {
        EXPECT_TRUE(camera.fetchResult(5000, result, Sarn::TimeoutReturnFalse));
        converter.Convert(image, result);
        return imageBytes(image);
    };

    auto still = grabbingCamera(folder.file("a.ppm"));
    EXPECT_EQ(convertNext(*still), first.rgb);
    EXPECT_EQ(convertNext(*still), first.rgb);
    // Flipping all bits is certain to change the byte: the picture's first byte is 1 and becomes
    // 254.
    static_cast<unsigned char*>(image.GetBuffer())[0] ^= 0xff;
    EXPECT_EQ(convertNext(*still), first.rgb) << "a conversion kept what the caller wrote";
    converter.setOutputPixelFormat(Sarn::PixelType_BGR8);
    // Its pixels are not checked; the call is there to leave the image in BGR order before RGB8 is
    // asked for again.
    convertNext(*still);
    converter.setOutputPixelFormat(Sarn::PixelType_RGB8);
    EXPECT_EQ(convertNext(*still), first.rgb) << "after a conversion to the sensor's order";
    still.reset();

    auto other = grabbingCamera(folder.file("b.ppm"));
    EXPECT_EQ(convertNext(*other), second.rgb) << "the last camera's picture was kept";
    other.reset();

    // The folder's frames alternate between its two pictures.
    auto both = grabbingCamera(folder.path());
    for (int frame = 0; frame < 6; ++frame) {
        const std::vector<unsigned char> rgb = convertNext(*both);
        // a.ppm is frame 0 and b.ppm frame 1 in name order, so even numbers show the first picture
        // and odd ones the second, also when frames were skipped.
        EXPECT_EQ(rgb, result->frameNumber() % 2 == 0 ? first.rgb : second.rgb)
            << "frame " << result->frameNumber();
    }
}

// The test pattern is drawn, not held: the conversion draws it in the order asked for, and
// its sensor bytes are drawn once, when first read, also when several threads read them at
// once.
TEST_F(SourceTest, APatternFramesSensorBytesAreDrawnOnceWhenRead)
{
    auto camera = grabbingCamera("pattern:97x31");
    Sarn::CGrabResultPtr result;
    ASSERT_TRUE(camera->fetchResult(5000, result, Sarn::TimeoutReturnFalse));
    // patternImage gives RGB, so the expected sensor bytes are made by swapping the outer bytes of
    // each pixel.
    std::vector<unsigned char> bgr = Sarn::Emulator::patternImage(97, 31, result->frameNumber());
    for (std::size_t i = 0; i < bgr.size(); i += 3)
        std::swap(bgr[i], bgr[i + 2]);
    // Asked for before the first call of pixels(): the size has to be right while the bytes are
    // still unread.
    EXPECT_EQ(result->pixelBytes(), bgr.size());

    const void* seen[4] = {};
    std::vector<std::thread> readers;
    // The loop variable is a reference to an array element, so each thread writes a slot of its
    // own and no lock is needed.
    for (const void*& pixels : seen)
        readers.emplace_back([&result, &pixels] { pixels = result->pixels(); });
    // Joining makes the threads' writes visible here before seen is read; a std::thread destroyed
    // while still joinable would end the program.
    for (std::thread& reader : readers)
        reader.join();
    for (const void* pixels : seen)
        EXPECT_EQ(pixels, seen[0]);
    // Four null pointers would pass the comparison above, so this is checked before the bytes are
    // read.
    ASSERT_NE(seen[0], nullptr);
    const auto* bytes = static_cast<const unsigned char*>(seen[0]);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + bgr.size()), bgr);
    EXPECT_EQ(result->pixels(), seen[0]);
}

TEST_F(SourceTest, ConversionErrorsLeaveTheImageAlone)
{
    auto camera = grabbingCamera("pattern:4x4");
    Sarn::CImageFormatConverter converter;
    Sarn::CSarnImage image;
    Sarn::CGrabResultPtr result;
    ASSERT_TRUE(camera->fetchResult(5000, result, Sarn::TimeoutReturnFalse));
    // A successful conversion first, so that there are a known type and known bytes to compare
    // with after the failures.
    converter.Convert(image, result);
    const std::vector<unsigned char> before = imageBytes(image);

    Sarn::CGrabResultPtr empty;
    EXPECT_THROW(converter.Convert(image, empty), GenICam::GenericException);
    // Setting the format does not raise; the refusal comes from Convert, which must check it
    // before it touches the image.
    converter.setOutputPixelFormat(Sarn::PixelType_Mono8);
    EXPECT_THROW(converter.Convert(image, result), GenICam::GenericException);
    EXPECT_EQ(image.pixelType(), Sarn::PixelType_RGB8);
    EXPECT_EQ(imageBytes(image), before);

    // Asking for the native format gives the sensor's bytes unchanged.
    converter.setOutputPixelFormat(Sarn::PixelType_BGR8);
    converter.Convert(image, result);
    // 48 is the whole 4x4 picture at three bytes per pixel.
    EXPECT_EQ(std::memcmp(image.GetBuffer(), result->pixels(), 48), 0);
}

}  // namespace
