// One frame through the whole codec: the console record, the frame file, the hand-over to
// the frame service and the reconstruction; checked against golden outputs where present.

#include "tests/codec/codec_fixtures.h"
#include "tests/support/console_capture.h"
#include "tests/support/open_files.h"
#include "tests/support/pipeline_run.h"
#include "tests/support/temp_dir.h"

#include "codec/codec.h"
#include "codec/compressed_frame.h"
#include "codec/container.h"
#include "codec/frame_decode.h"
#include "codec/frame_pipeline.h"
#include "codec/worker_pool.h"

#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs camera-style RGB frames through the codec and compares what comes out: outcome, published
// bytes, frame file, reconstruction, record text and error text. Most tests go through this
// helper, which fixes the exposure at 10000 and writes to a relative path, so the frame file lands
// in the working directory. Other tests call the encode and decode verbs or the pipeline directly
// to reach the report behind that text. The run without a pool is the reference, and runs with
// workers must match it. Stage times differ between runs, so records are masked before they are
// compared.
PipelineRun runPipeline(const std::vector<unsigned char>& rgb, int width, int height,
                        WorkerPool* pool = nullptr, const char* path = "frame.kwf2")
{
    return run_pipeline_captured(rgb.data(), width, height, path, 10000, pool);
}

// Replaces the rest of the line after "seconds: " and keeps the label through $1, so "Huffman
// seconds: 0.012" becomes "Huffman seconds: <TIME>". The class [^\n] stops the match at the line
// end, which leaves the line structure comparable. The regex is static, so it is compiled once.
std::string withTimesMasked(const std::string& record)
{
    static const std::regex time("(seconds: )[^\n]*");
    return std::regex_replace(record, time, "$1<TIME>");
}

// Returns an empty string for a file that cannot be opened, so a missing file and an empty one
// look alike to the caller. Binary mode keeps the bytes as they are on disk.
std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Goes through readText, so a missing file gives an empty vector. The conversion from char wraps
// modulo 256, which preserves bytes of 0x80 and above.
std::vector<unsigned char> readBytes(const std::string& path)
{
    const std::string text = readText(path);
    return std::vector<unsigned char>(text.begin(), text.end());
}

// Gives the sum in lower-case hex, the form the manifest's sums must have for the plain string
// comparison to succeed.
std::string sha256(const std::vector<unsigned char>& bytes)
{
    return QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<int>(bytes.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// OCULET_SOURCE_DIR has to be a string macro set by the build. The folder lies beside the source
// tree, not in it, and so may be absent; the golden tests have to cope with that.
std::string sharedFolder() { return std::string(OCULET_SOURCE_DIR) + "/../shared"; }

// The input of a golden output: the formula frame, or the picture of that name cropped to the
// size given (the program crops odd camera frames the same way); empty when it is missing.
std::vector<unsigned char> goldenInput(const std::string& name, int width, int height)
{
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test:
    // "formula_48x32" passes and "my_formula" does not.
    if (name.rfind("formula", 0) == 0)
        return codec_fixtures::formula_frame(width, height);
    QImage image(QString::fromStdString(sharedFolder() + "/images/" + name + ".png"));
    if (image.isNull())
        return {};
    // RGB888 puts three bytes per pixel in R, G, B order, the layout of the rgb vectors used here.
    // The crop keeps the top left corner.
    image = image.convertToFormat(QImage::Format_RGB888).copy(0, 0, width, height);
    std::vector<unsigned char> rgb(3 * width * height);
    // QImage pads its scan lines to a multiple of four bytes while the codec's input is packed, so
    // the rows are copied one at a time. At width 50 a row has 150 bytes of pixels but takes 152
    // in the image.
    for (int y = 0; y < height; ++y)
        std::memcpy(&rgb[3 * width * y], image.constScanLine(y), 3 * width);
    return rgb;
}

// GoogleTest builds a new fixture object for each test, so a frame file left by one test is not
// there for the next.
class FramePipelineTest : public ::testing::Test {
protected:
    ScopedWorkDir dir;
};

// Ties the numbers in the record to one another and to the published bytes, so no expected length
// is written into the test. A change to the record's wording or line order fails here even when
// the codec's output is unchanged.
TEST_F(FramePipelineTest, RecordNumbersAgreeAndTheFrameFileIsWhatWasPublished)
{
    const PipelineRun r = runPipeline(codec_fixtures::formula_frame(48, 32), 48, 32);
    ASSERT_EQ(r.outcome, FrameOutcome::Shown) << r.errors;
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(readBytes("frame.kwf2"), r.published);
    EXPECT_EQ(r.width, 48);
    EXPECT_EQ(r.height, 32);

    // The match results point into r.record, which must therefore outlive m.
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(r.record, m, std::regex("output_lengths_YPbPr: (\\d+) (\\d+) (\\d+)\n")));
    // The 12 is the container header in front of the three streams. If the record gave lengths 100
    // 20 30, the raw luma length would have to read 112 B, and both the compression input and the
    // decompressed size 162.
    const unsigned long y = std::stoul(m[1]), cb = std::stoul(m[2]), cr = std::stoul(m[3]);
    const std::string n = std::to_string(12 + y + cb + cr);
    EXPECT_NE(r.record.find("- byte length: " + std::to_string(12 + y) + " B\n"),
              std::string::npos);
    EXPECT_NE(r.record.find("Compression input len: " + n +
                            ", out len: " + std::to_string(r.published.size()) + ", ratio: "),
              std::string::npos);
    EXPECT_NE(r.record.find("Decompressed " + n + " bytes\n"), std::string::npos);
    EXPECT_NE(r.record.find("len_bytes_YCbCr: " + std::string(m[1]) + " " + std::string(m[2]) +
                            " " + std::string(m[3]) + "\n"),
              std::string::npos);
    // The Kraft sum adds 2^-length over the code words. A sum of exactly 1 means a complete code
    // with no bit pattern left over, as with lengths 1, 2, 2: 1/2 + 1/4 + 1/4.
    EXPECT_NE(r.record.find("Kraft-McMillan: 1 <= 1?\n"), std::string::npos);
    EXPECT_NE(r.record.find("Exposure: 10000\n"), std::string::npos);

    // The order of the record's own lines.
    const std::vector<std::string> order = {" 1 Raw pixel block:",
                                            "- byte length: ",
                                            "3*DCT seconds: ",
                                            "output_lengths_YPbPr: ",
                                            "Entropy: ",
                                            "Exposure: ",
                                            "Kraft-McMillan: ",
                                            "Source entropy: ",
                                            "Compression input len: ",
                                            "Huffman seconds: ",
                                            "Reconstruct file I/O seconds: ",
                                            "Decompressed ",
                                            "Reconstruct decompression seconds: ",
                                            "len_bytes_YCbCr: ",
                                            " Float block after dequantization:",
                                            "Reconstruct iDCT seconds: ",
                                            "Reconstruct RGB seconds: "};
    // Each search starts where the previous label was found, so a label that occurs only earlier
    // in the record counts as missing. Other lines, such as the block dumps, may stand in between.
    size_t at = 0;
    for (const std::string& line : order) {
        const size_t next = r.record.find(line, at);
        ASSERT_NE(next, std::string::npos) << line;
        at = next;
    }
}

// Two runs over the same input must agree byte for byte. The grey value itself gets a tolerance of
// 4, since the codec is lossy.
TEST_F(FramePipelineTest, ReconstructionIsDeterministicAndOutsideTilesIsBlack)
{
    // 20 x 12: one whole luma tile row, chroma planes too small for any tile.
    std::vector<unsigned char> rgb(3 * 20 * 12, 200);
    // Tiles are 8 x 8, so 20 x 12 holds two luma tiles side by side, covering columns 0 to 15 and
    // rows 0 to 7. The rest of the picture belongs to no tile.
    const PipelineRun a = runPipeline(rgb, 20, 12);
    const PipelineRun b = runPipeline(rgb, 20, 12);
    ASSERT_EQ(a.outcome, FrameOutcome::Shown) << a.errors;
    EXPECT_EQ(a.reconstruction, b.reconstruction);
    // Pixel (row 10, column 18) lies outside every tile: luma 0, no colour.
    const unsigned char* outside = &a.reconstruction[3 * (10 * 20 + 18)];
    EXPECT_EQ(outside[0], 0);
    EXPECT_EQ(outside[1], 0);
    EXPECT_EQ(outside[2], 0);
    // Inside the tiles the grey comes back close to what it was.
    EXPECT_NEAR(a.reconstruction[0], 200, 4);
}

// The verbs in memory give what the pipeline writes and shows, with a pool or without, and
// their report is the pipeline's (the file step aside); decode_container_rgb, which the tool
// decodes inspected frames with, gives the same picture.
TEST_F(FramePipelineTest, TheVerbsGiveThePipelinesFrameAndReconstruction)
{
    // The sizes cover whole tiles, leftover columns and rows, the smallest frame accepted, and odd
    // sizes that get cropped.
    struct Case {
        int width, height;
    } cases[] = {{48, 32}, {20, 12}, {8, 8}, {49, 33}, {301, 203}};
    WorkerPool pool(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const std::vector<unsigned char> picture = codec_fixtures::formula_frame(c.width, c.height);
        const PipelineRun r = runPipeline(picture, c.width, c.height);
        ASSERT_EQ(r.outcome, FrameOutcome::Shown) << r.errors;
        // Clearing the lowest bit gives the cropped size, 49 x 33 to 48 x 32 and 301 x 203 to 300
        // x 202. encode_frame takes the original size and crops it, but decode_frame refuses an
        // odd width, so it must be given w and h.
        const int w = c.width & ~1, h = c.height & ~1;
        // The cast gives both list elements the type WorkerPool*; with a bare nullptr the list's
        // element type could not be deduced.
        for (WorkerPool* p : {static_cast<WorkerPool*>(nullptr), &pool}) {
            FrameReport report;
            // encode_frame has no exposure parameter, so the caller puts it in the report. Without
            // it the Exposure line would differ from the pipeline's.
            report.exposure = 10000;
            ByteBuffer frame;
            unsigned long length = 0;
            ASSERT_EQ(encode_frame(picture.data(), c.width, c.height, p, &frame, &length, &report),
                      FRAME_ENCODED);
            EXPECT_EQ(std::vector<unsigned char>(frame.get(), frame.get() + length), r.published);
            EXPECT_EQ(report.reached, FrameReached::Compressed);
            report.reached = FrameReached::ReadBack;  // the pipeline's file step
            ASSERT_EQ(decode_frame(frame.get(), length, w, h, p, &report.reconstruction, &report),
                      FRAME_DECODED);
            EXPECT_EQ(std::vector<unsigned char>(report.reconstruction.get(),
                                                 report.reconstruction.get() + 3 * w * h),
                      r.reconstruction);
            // One report has collected the results of both verbs by now, so it can be printed as a
            // whole. Both sides are masked because they come from separate runs.
            std::ostringstream record;
            print_frame_record(record, report);
            EXPECT_EQ(withTimesMasked(record.str()), withTimesMasked(r.record));
        }

        // The same picture again, one step at a time: undo the Huffman coding, read the three
        // stream lengths from the container header, then decode the streams to RGB.
        unsigned long length = 0;
        const ByteBuffer container(
            huffman_decompress(r.published.data(), r.published.size(), &length));
        ASSERT_TRUE(container);
        unsigned long y = 0, cb = 0, cr = 0;
        ASSERT_TRUE(read_container_streams(container.get(), length, &y, &cb, &cr));
        // Filled with 1 because pixels outside the tiles must come back as 0. A decoder that left
        // them untouched would pass unnoticed on a zeroed buffer.
        std::vector<unsigned char> rgb(3 * w * h, 1);
        ASSERT_TRUE(decode_container_rgb(container.get(), y, cb, cr, w, h, rgb.data()));
        EXPECT_EQ(rgb, r.reconstruction);
    }
}

// What the verbs refuse: they say why, leave their outputs alone and report nothing decoded.
TEST(CodecVerbs, RefusalsLeaveTheOutputsAlone)
{
    const std::vector<unsigned char> picture = codec_fixtures::formula_frame(16, 16);
    struct EncodeCase {
        int width, height, result;
    } encodes[] = {{7, 16, FRAME_ENCODE_TOO_SMALL},
                   {16, 7, FRAME_ENCODE_TOO_SMALL},
                   {0, 0, FRAME_ENCODE_TOO_SMALL},
                   {30000, 30000, FRAME_ENCODE_TOO_LARGE}};
    // The picture has just 768 bytes, far fewer than 30000 x 30000 pixels need, so the size has to
    // be refused before any pixel is read.
    for (const EncodeCase& c : encodes) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        ByteBuffer frame;
        // A recognisable value that a refused call must leave in place; 0 could not be told from a
        // length that was reset.
        unsigned long length = 77;
        FrameReport report;
        EXPECT_EQ(
            encode_frame(picture.data(), c.width, c.height, nullptr, &frame, &length, &report),
            c.result);
        EXPECT_FALSE(frame);
        EXPECT_EQ(length, 77u);
        EXPECT_EQ(report.reached, FrameReached::Nothing);
    }

    ByteBuffer good;
    unsigned long goodLength = 0;
    ASSERT_EQ(encode_frame(picture.data(), 16, 16, nullptr, &good, &goodLength), FRAME_ENCODED);
    const std::vector<unsigned char> frame(good.get(), good.get() + goodLength);
    // A container that announces one byte more of Cr stream than it holds, under its own code.
    std::vector<unsigned char> container(CONTAINER_HEADER_BYTES + 5, 9);
    write_container_header(container.data(), 2, 2, 2);
    unsigned long shortLength = 0;
    const ByteBuffer shortFrame(
        huffman_compress_own_code(container.data(), container.size(), &shortLength));
    ASSERT_TRUE(shortFrame);
    // The rows follow the order of the checks they reach: first the size, then the compressed
    // frame, then the container inside it. The 100-byte row is cut within the compressed header.
    struct DecodeCase {
        const char* name;
        std::vector<unsigned char> frame;
        int width, height, result;
    } decodes[] = {
        {"odd width", frame, 15, 16, FRAME_BAD_SIZE},
        {"below 8", frame, 16, 6, FRAME_BAD_SIZE},
        {"too large", frame, 30000, 30000, FRAME_BAD_SIZE},
        {"shorter than a header", std::vector<unsigned char>(frame.begin(), frame.begin() + 100),
         16, 16, FRAME_NOT_DECOMPRESSED},
        {"container short",
         std::vector<unsigned char>(shortFrame.get(), shortFrame.get() + shortLength), 16, 16,
         FRAME_CONTAINER_SHORT},
    };
    for (const DecodeCase& c : decodes) {
        SCOPED_TRACE(c.name);
        ByteBuffer rgb;
        FrameReport report;
        EXPECT_EQ(
            decode_frame(c.frame.data(), c.frame.size(), c.width, c.height, nullptr, &rgb, &report),
            c.result);
        EXPECT_FALSE(rgb);
        // FrameReached is ordered by progress. A refused decode may have got through some steps,
        // so the test asks for less than Decoded and not for one particular value.
        EXPECT_LT(report.reached, FrameReached::Decoded);
    }
}

// A frame's header bounds the size it can be of: its own size passes, a size that needs more
// tiles than its code bits can hold, a frame cut short and a size the decoder refuses do not.
TEST(CodecVerbs, AFrameFitsOnlySizesItsHeaderCanHold)
{
    // A flat picture compresses to few code bits, which makes the bound tight enough to rule out
    // 256 x 96, with eight times the pixels of 64 x 48.
    const std::vector<unsigned char> grey(3 * 64 * 48, 128);
    ByteBuffer good;
    unsigned long length = 0;
    ASSERT_EQ(encode_frame(grey.data(), 64, 48, nullptr, &good, &length), FRAME_ENCODED);
    const unsigned char* frame = good.get();
    // The bound works in one direction: 16 x 16 passes for a 64 x 48 frame because it needs fewer
    // tiles. A true result therefore does not prove that the size is the frame's own.
    struct Case {
        const char* name;
        unsigned long length;
        int width, height;
        bool fits;
    } cases[] = {
        {"its own size", length, 64, 48, true},
        {"a smaller size", length, 16, 16, true},
        {"far larger", length, 26754, 26754, false},
        {"eight times the tiles", length, 256, 96, false},
        {"cut short of its code bits", length - 1, 64, 48, false},
        {"the header only", COMPRESSED_HEADER_BYTES, 8, 8, false},
        {"shorter than a header", COMPRESSED_HEADER_BYTES - 1, 8, 8, false},
        {"an odd width", length, 63, 48, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame_fits_size(frame, c.length, c.width, c.height), c.fits);
    }
}

// Puts a 48 x 32 picture inside a 49 x 33 one and expects the outputs of the smaller picture, so
// the extra column on the right and the extra row at the bottom must have no influence.
TEST_F(FramePipelineTest, OddSizesAreCroppedToEven)
{
    const int w = 49, h = 33;
    std::vector<unsigned char> odd(3 * w * h);
    const std::vector<unsigned char> even = codec_fixtures::formula_frame(48, 32);
    // The two pictures have different row lengths: pixel (0, 1) starts at byte 147 in the odd one
    // and at byte 144 in the even one. The added column and row get 77, 78, 79, and any use of
    // them would change the published bytes.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                odd[3 * (y * w + x) + c] = x < 48 && y < 32 ? even[3 * (y * 48 + x) + c]
                                                            : static_cast<unsigned char>(77 + c);
    const PipelineRun cropped = runPipeline(odd, w, h);
    const PipelineRun reference = runPipeline(even, 48, 32);
    ASSERT_EQ(cropped.outcome, FrameOutcome::Shown) << cropped.errors;
    EXPECT_EQ(cropped.published, reference.published);
    EXPECT_EQ(cropped.reconstruction, reference.reconstruction);
    // The run reports the cropped size, which is the one that fits the reconstruction buffer.
    EXPECT_EQ(cropped.width, 48);
    EXPECT_EQ(cropped.height, 32);
    EXPECT_TRUE(cropped.errors.empty());
}

// Covers failures before encoding (a side below 8) and at the file write, with and without
// workers. In both kinds the caller gets an empty reconstruction and one line of error text.
TEST_F(FramePipelineTest, FailuresShowNothingAndSayWhy)
{
    struct Case {
        const char* name;
        int width, height;
        const char* path;
        FrameOutcome outcome;
        const char* message;
    };
    // A directory with the frame file's name makes opening it for writing fail whatever the user's
    // permissions are. With -p the command also succeeds when the directory exists.
    ASSERT_EQ(std::system("mkdir -p folder.kwf2"), 0);
    for (const Case& c :
         {Case{"narrow", 7, 64, "frame.kwf2", FrameOutcome::TooSmall, "smaller than 8x8"},
          Case{"low", 64, 6, "frame.kwf2", FrameOutcome::TooSmall, "smaller than 8x8"},
          Case{"folder", 16, 16, "folder.kwf2", FrameOutcome::FileFailed,
               "cannot write the frame file folder.kwf2"},
          Case{"no such folder", 16, 16, "missing/frame.kwf2", FrameOutcome::FileFailed,
               "cannot write the frame file"}}) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> rgb(3 * c.width * c.height, 90);
        WorkerPool pool(3);
        for (WorkerPool* p : {static_cast<WorkerPool*>(nullptr), &pool}) {
            SCOPED_TRACE(p ? "three workers" : "no pool");
            const PipelineRun r = runPipeline(rgb, c.width, c.height, p, c.path);
            EXPECT_EQ(r.outcome, c.outcome);
            EXPECT_TRUE(r.reconstruction.empty());
            EXPECT_NE(r.errors.find(c.message), std::string::npos) << r.errors;
            // One newline means one message, so a fault must not be reported a second time by a
            // worker or a later step.
            EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
        }
    }
}

// A frame that fails keeps the record lines of the steps it finished, and the pipeline itself
// prints nothing: the record and the fault line come from the report alone.
TEST_F(FramePipelineTest, AFailedFrameEndsItsRecordAtTheStepItReached)
{
    struct Case {
        const char* name;
        int width;
        const char* path;
        bool spoil;            // the frame file is overwritten right after it was written
        const char* lastLine;  // start of the record's last line; empty: no record at all
        FrameOutcome outcome;
    };
    ASSERT_EQ(std::system("mkdir -p folder.kwf2"), 0);
    // The two file failures end at different lines. A failed write stops the record after
    // compression, while a spoiled file was still read back, so its I/O line is printed before the
    // mismatch ends the frame.
    const Case cases[] = {
        {"too small", 6, "frame.kwf2", false, "", FrameOutcome::TooSmall},
        {"frame file cannot be written", 16, "folder.kwf2", false,
         "Huffman seconds: ", FrameOutcome::FileFailed},
        {"frame file changed before it was read back", 16, "frame.kwf2", true,
         "Reconstruct file I/O seconds: ", FrameOutcome::FileFailed},
        {"shown", 16, "frame.kwf2", false, "Reconstruct RGB seconds: ", FrameOutcome::Shown},
    };
    // With workers the frame is decoded from memory while its file is written; what a failed
    // file leaves of the record must not show that.
    WorkerPool pool(3);
    for (const Case& c : cases)
        for (WorkerPool* p : {static_cast<WorkerPool*>(nullptr), &pool}) {
            SCOPED_TRACE(std::string(c.name) + (p ? ", three workers" : ", no pool"));
            const std::vector<unsigned char> rgb = codec_fixtures::formula_frame(c.width, 16);
            FramePipelineHooks hooks;
            if (c.spoil)
                hooks.publish = [&c](unsigned char*, unsigned long) {
                    // The temporary stream closes at the end of this statement, so the new content
                    // is on disk before the hook returns and the pipeline reads the file back.
                    // Opening it also truncates the frame that was there.
                    std::ofstream(c.path, std::ios::binary) << "not this frame";
                };
            // Set up before the pipeline runs, so anything it printed would be caught. The
            // printers below write to string streams and do not disturb it.
            ConsoleCapture out;
            const FrameReport report =
                run_frame_pipeline(rgb.data(), c.width, 16, 10000, c.path, hooks, p);
            EXPECT_EQ(out.text(), "");
            EXPECT_EQ(report.outcome, c.outcome);
            EXPECT_EQ(bool(report.reconstruction), c.outcome == FrameOutcome::Shown);
            // A frame that was encoded had its file write timed, failed or not.
            EXPECT_EQ(report.writeSeconds > 0, c.outcome != FrameOutcome::TooSmall);
            if (c.outcome != FrameOutcome::Shown) {
                // With workers these stages may already have run when the file fails. Their times
                // must still read 0, as they do without a pool, where decoding had not begun.
                for (int stage : {STAGE_DECOMPRESSION, STAGE_IDCT, STAGE_RGB})
                    EXPECT_EQ(report.seconds[stage], 0) << stage;
            }

            std::ostringstream record, fault;
            print_frame_record(record, report);
            print_frame_fault(fault, report);
            const std::vector<std::string> lines = codec_fixtures::lines_of(record.str());
            // An empty lastLine stands for no record at all. It needs its own branch, because
            // lines.back() on an empty vector is undefined.
            if (*c.lastLine == '\0') {
                EXPECT_TRUE(lines.empty()) << record.str();
            } else {
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(lines.back().rfind(c.lastLine, 0), 0u) << lines.back();
            }
            if (c.outcome == FrameOutcome::Shown) {
                EXPECT_EQ(fault.str(), "");
            } else {
                // The printer adds the program's name and the line end, so the fault text itself
                // must hold neither prefix nor newline.
                EXPECT_EQ(fault.str(), "oculet: " + report.fault + "\n");
                EXPECT_EQ(report.fault.find('\n'), std::string::npos);
            }
        }
}

// Golden outputs from an independent implementation: frame bytes, record and reconstruction.
TEST_F(FramePipelineTest, MatchesGoldenOutputs)
{
    const std::string golden = sharedFolder() + "/golden";
    std::ifstream manifest(golden + "/MANIFEST.tsv");
    // A checkout without the shared folder skips the test and does not fail it.
    if (!manifest)
        GTEST_SKIP() << "no golden outputs at " << golden;
    std::string line;
    std::getline(manifest, line);  // header
    int compared = 0;
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        std::string name, size, containerBytes, frameBytes, frameSha, rgbSha;
        // Fields are split at white space, so a name cannot contain a blank, and an empty column
        // would shift the ones after it.
        fields >> name >> size >> containerBytes >> frameBytes >> frameSha >> rgbSha;
        SCOPED_TRACE(name);
        // For "48x32" the x is at index 2: the first two characters give the width, and the text
        // from index 3 gives the height.
        const int width = std::stoi(size.substr(0, size.find('x')));
        const int height = std::stoi(size.substr(size.find('x') + 1));

        const std::vector<unsigned char> rgb = goldenInput(name, width, height);
        if (rgb.empty()) {
            std::cout << "[ SKIPPED  ] " << name << ": picture not found\n";
            continue;
        }
        const PipelineRun r = runPipeline(rgb, width, height);
        // A frame that is not shown ends the whole test, while the comparisons below let the
        // remaining pictures run.
        ASSERT_EQ(r.outcome, FrameOutcome::Shown) << r.errors;
        EXPECT_EQ(r.published, readBytes(golden + "/" + name + ".kwf2"));
        EXPECT_EQ(sha256(r.published), frameSha);
        EXPECT_EQ(sha256(r.reconstruction), rgbSha);
        // Only this run's record is masked, so the golden text must already contain <TIME>.
        EXPECT_EQ(withTimesMasked(r.record), readText(golden + "/" + name + ".record.txt"));
        ++compared;
    }
    // Missing pictures are passed over one by one; this keeps a run in which none could be
    // compared from passing.
    EXPECT_GE(compared, 1);
}

// Every output of a frame with 1, 2, 3 and 7 workers: the frame handed out and written, the
// reconstruction and the record (timings aside). The frames: the golden inputs where present,
// small odd sizes (cropped, tiles left over, chroma planes without a tile), and a busy frame
// large enough for the histogram and the Huffman coder to be cut into pieces.
TEST_F(FramePipelineTest, OutputsAreTheSameForEveryThreadCount)
{
    struct Frame {
        std::string name;
        int width, height;
        std::vector<unsigned char> rgb;
    };
    std::vector<Frame> frames;
    // All of these sizes are odd and get cropped: 9 x 9 becomes a single 8 x 8 luma tile, and 641
    // x 359 becomes 640 x 358.
    for (const auto& size :
         {std::pair<int, int>{9, 9}, {17, 11}, {49, 33}, {133, 71}, {641, 359}}) {
        frames.push_back({std::to_string(size.first) + "x" + std::to_string(size.second),
                          size.first, size.second,
                          codec_fixtures::busy_frame(size.first, size.second)});
    }
    std::ifstream manifest(sharedFolder() + "/golden/MANIFEST.tsv");
    if (!manifest)
        std::cout << "[ SKIPPED  ] golden pictures: no golden outputs at " << sharedFolder()
                  << "/golden\n";
    std::string line;
    // If the manifest did not open, this read and the loop condition fail as well, so the test
    // goes on with the generated frames alone.
    std::getline(manifest, line);  // header
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        std::string name, size;
        fields >> name >> size;
        const int width = std::stoi(size.substr(0, size.find('x')));
        const int height = std::stoi(size.substr(size.find('x') + 1));
        std::vector<unsigned char> rgb = goldenInput(name, width, height);
        if (rgb.empty())
            std::cout << "[ SKIPPED  ] " << name << ": picture not found\n";
        else
            frames.push_back({name, width, height, std::move(rgb)});
    }

    // canonical() resolves symbolic links but throws for a path that does not exist. The frame
    // file has not been written yet, so the directory is resolved and the file name appended.
    const std::string replacedPath =
        std::filesystem::canonical(dir.path()).string() + "/frame.kwf2";
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.name);
        const PipelineRun alone = runPipeline(f.rgb, f.width, f.height);
        ASSERT_EQ(alone.outcome, FrameOutcome::Shown) << alone.errors;
        // Read now, because the runs below remove and rewrite the same file.
        const std::vector<unsigned char> aloneFile = readBytes("frame.kwf2");
        EXPECT_EQ(aloneFile, alone.published);
        for (int threads : {2, 3, 7}) {
            SCOPED_TRACE(threads);
            WorkerPool pool(threads);
            // Makes the first run of the inner loop create the file. Without it the file of the
            // previous run would still be there and both runs would be replacements.
            std::remove("frame.kwf2");
            // The second run replaces the first one's file, which a worker lets go of while
            // the frame is read back and decoded.
            for (const char* run : {"new file", "replacing the file"}) {
                SCOPED_TRACE(run);
                // Both runs share one pool, so it must also be fit for use again after a complete
                // frame.
                const PipelineRun r = runPipeline(f.rgb, f.width, f.height, &pool);
                ASSERT_EQ(r.outcome, FrameOutcome::Shown) << r.errors;
                EXPECT_EQ(r.published, alone.published);
                EXPECT_EQ(readBytes("frame.kwf2"), aloneFile);
                EXPECT_EQ(r.reconstruction, alone.reconstruction);
                EXPECT_EQ(withTimesMasked(r.record), withTimesMasked(alone.record));
                EXPECT_EQ(r.errors, alone.errors);
                // The replaced file may be released by a worker during the run, but no descriptor
                // to it may remain open once the run has returned; otherwise they would pile up
                // frame by frame.
                EXPECT_EQ(descriptors_of_replaced_file(replacedPath), 0);
            }
        }
    }
}

}  // namespace
