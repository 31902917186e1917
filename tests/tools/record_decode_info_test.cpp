// oculet-frame's main paths: a picture recorded by the tool gives the frame file and record of
// the program's own pipeline, decode gives back the reconstruction, and info finds the size.

#include "tests/tools/tool_test_support.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

namespace {

struct PictureCase {
    const char* file;  // the picture the test writes, format by its ending
    int width, height;
};

// Test names and failure messages show the case by its name.
void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.file; }

// Even and odd sizes, lossless formats; 16x8 gives chroma planes too small for any tile, so
// its Cb and Cr streams are empty.
const PictureCase kPictures[] = {
    {"pattern.png", 40, 24},
    {"pattern.ppm", 41, 27},
    {"pattern.png", 16, 8},
    {"wide.ppm", 72, 18},
};

class RecordDecodeInfo : public ::testing::TestWithParam<PictureCase> {
protected:
    ScopedWorkDir dir;
};

TEST_P(RecordDecodeInfo, AgreeWithTheProgramsPipeline)
{
    const PictureCase c = GetParam();
    const Bytes rgb = pattern_rgb(c.width, c.height);
    save_picture(c.file, rgb, c.width, c.height);
    const PipelineRun expected = run_pipeline(rgb, c.width, c.height, 2500);
    ASSERT_FALSE(expected.published.empty());
    const int w = c.width & ~1, h = c.height & ~1;
    ASSERT_EQ(expected.width, w);
    ASSERT_EQ(expected.height, h);

    // record: the same frame file, the same record lines, and the reconstruction on request.
    const ToolResult recorded =
        run_tool({"record", c.file, "--exposure", "2500", "--decoded", "shown.png"});
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_EQ(recorded.err, "");
    EXPECT_EQ(read_bytes("frame.kwf2"), expected.published);
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    // The record, then a line for each file written.
    EXPECT_EQ(timings_masked(recorded.out), timings_masked(expected.record) +
                                                "frame.kwf2: compressed frame, " +
                                                std::to_string(expected.published.size()) +
                                                " bytes\nshown.png: PNG picture, " + size + "\n");
    EXPECT_NE(recorded.out.find("Reconstruct RGB seconds: "), std::string::npos);
    int sw = 0, sh = 0;
    EXPECT_EQ(load_picture_rgb("shown.png", &sw, &sh), expected.reconstruction);
    EXPECT_EQ(sw, w);
    EXPECT_EQ(sh, h);

    // decode: the reconstruction, as PPM and (by default, next to the frame) as PNG, each
    // named with its format.
    ToolResult decoded = run_tool({"decode", "frame.kwf2", "--size", size, "-o", "decoded.ppm"});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.out, "decoded.ppm: PPM picture, " + size + "\n");
    int dw = 0, dh = 0;
    EXPECT_EQ(load_picture_rgb("decoded.ppm", &dw, &dh), expected.reconstruction);
    const Bytes ppm = read_bytes("decoded.ppm");
    ASSERT_GE(ppm.size(), 2u);
    EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + 2), "P6");
    decoded = run_tool({"decode", "frame.kwf2", "--size", size});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.out, "frame.png: PNG picture, " + size + "\n");
    EXPECT_EQ(load_picture_rgb("frame.png", &dw, &dh), expected.reconstruction);
    decoded = run_tool({"decode", "frame.kwf2", "--size", size, "-o", "decoded.jpg"});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.out, "decoded.jpg: JPEG picture, " + size + "\n");
    const Bytes jpeg = read_bytes("decoded.jpg");
    ASSERT_GE(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0], 0xFF);  // the JPEG start-of-image marker
    EXPECT_EQ(jpeg[1], 0xD8);

    // info: the block counts of the true size, and the true size among the candidates.
    const ToolResult info = run_tool({"info", "frame.kwf2"});
    ASSERT_EQ(info.status, 0) << info.err;
    const int chroma = (w / 16) * (h / 16);
    EXPECT_NE(info.out.find("blocks: Y " + std::to_string((w / 8) * (h / 8)) + ", Cb " +
                            std::to_string(chroma) + ", Cr " + std::to_string(chroma) + "\n"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("frame bytes: " + std::to_string(expected.published.size()) + "\n"),
              std::string::npos);
    std::smatch ranges;
    ASSERT_TRUE(
        std::regex_search(info.out, ranges, std::regex("size ranges that fit[^:]*:([^\n]*)\n")))
        << info.out;
    const std::string range = " " + std::to_string(w / 8 * 8) + "-" +
                              std::to_string(w / 8 * 8 + 6) + "x" + std::to_string(h / 8 * 8) +
                              "-" + std::to_string(h / 8 * 8 + 6);
    EXPECT_NE(std::string(ranges[1]).find(range), std::string::npos) << info.out;
    if (w % 8 == 0 && h % 8 == 0) {
        std::smatch likely;
        ASSERT_TRUE(std::regex_search(info.out, likely,
                                      std::regex("sizes that fit, likeliest first:([^\n]*)\n")));
        EXPECT_NE((std::string(likely[1]) + " ").find(" " + size + " "), std::string::npos)
            << info.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, RecordDecodeInfo, ::testing::ValuesIn(kPictures),
                         [](const ::testing::TestParamInfo<PictureCase>& p) {
                             std::string name = p.param.file;
                             name = name.substr(0, name.find('.')) + "_" +
                                    name.substr(name.find('.') + 1);
                             return name + "_" + std::to_string(p.param.width) + "x" +
                                    std::to_string(p.param.height);
                         });

class RecordOutputs : public ::testing::Test {
protected:
    ScopedWorkDir dir;
};

TEST_F(RecordOutputs, FrameGoesWhereAskedAndReplacesAnOlderOne)
{
    save_picture("p.png", pattern_rgb(24, 16), 24, 16);
    std::filesystem::create_directory("out");
    write_bytes("out/f.kwf2", Bytes(5000, 7));  // longer than the new frame: must not linger
    const ToolResult r = run_tool({"record", "p.png", "--frame", "out/f.kwf2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes("out/f.kwf2"), run_pipeline(pattern_rgb(24, 16), 24, 16).published);
    EXPECT_FALSE(std::filesystem::exists("frame.kwf2"));
    // Nothing else is left in the target folder (no temporary name).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("out"), {}), 1);
}

// The thread count comes from --threads, else OCULET_THREADS; whatever it is, the record
// (timings aside) and the frame are those of one thread.
TEST_F(RecordOutputs, EveryThreadCountGivesTheSameRecordAndFrame)
{
    const int w = 333, h = 211;  // large enough for every stage to be cut into pieces
    save_picture("p.png", pattern_rgb(w, h), w, h);
    const std::regex times("(seconds: )[^\n]*");
    struct Case {
        const char* threads;      // --threads, or null
        const char* environment;  // OCULET_THREADS, or null
    };
    std::string record;
    Bytes frame;
    for (const Case& c :
         {Case{"1", nullptr}, Case{"3", nullptr}, Case{nullptr, "7"}, Case{"2", "not a number"}}) {
        SCOPED_TRACE(std::string(c.threads ? c.threads : "-") + " / " +
                     (c.environment ? c.environment : "-"));
        if (c.environment)
            setenv("OCULET_THREADS", c.environment, 1);
        std::vector<std::string> args = {"record", "p.png", "--frame", "f.kwf2"};
        if (c.threads)
            args.insert(args.end(), {"--threads", c.threads});
        const ToolResult r = run_tool(args);
        unsetenv("OCULET_THREADS");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string masked = std::regex_replace(r.out, times, "$1<TIME>");
        if (record.empty()) {
            record = masked;
            frame = read_bytes("f.kwf2");
            continue;
        }
        EXPECT_EQ(masked, record);
        EXPECT_EQ(read_bytes("f.kwf2"), frame);
    }
    EXPECT_EQ(frame, run_pipeline(pattern_rgb(w, h), w, h).published);
}

// The golden outputs pin the pipeline bit for bit; recorded through the tool from the
// pictures' files, they also check the picture reading.
TEST(RecordGolden, NaturalPicturesGiveTheGoldenFramesAndRecords)
{
    const std::string shared = shared_folder();
    if (shared.empty() || !std::filesystem::exists(shared + "/golden/MANIFEST.tsv"))
        GTEST_SKIP() << "no golden outputs in ../shared/golden";
    ScopedWorkDir dir;
    for (const char* name : {"astronaut", "coffee", "chelsea", "rocket"}) {
        SCOPED_TRACE(name);
        const std::string picture = shared + "/images/" + name + ".png";
        if (!std::filesystem::exists(picture))
            continue;
        const ToolResult r = run_tool({"record", picture});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_bytes("frame.kwf2"), read_bytes(shared + "/golden/" + name + ".kwf2"));
        const Bytes golden = read_bytes(shared + "/golden/" + name + ".record.txt");
        const Bytes frame = read_bytes("frame.kwf2");
        EXPECT_EQ(timings_masked(r.out), std::string(golden.begin(), golden.end()) +
                                             "frame.kwf2: compressed frame, " +
                                             std::to_string(frame.size()) + " bytes\n");
    }
}

// The installed tool says which release it belongs to, as the program does.
TEST(ToolVersion, NamesTheToolAndItsVersion)
{
    const ToolResult r = run_tool({"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("oculet-frame [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
}

}  // namespace
