// Every way oculet-frame refuses: its message, its exit status, one line on standard error for
// a failure and the usage after a bad argument, and a folder left exactly as it was.

#include "tests/tools/tool_test_support.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int W = 40, H = 24;  // the fixture frame's picture size

void setBitCount(Bytes* frame, unsigned long long bits)
{
    for (int i = 0; i < 6; ++i)
        (*frame)[261 - i] = static_cast<unsigned char>(bits >> (8 * i));
}

// Frames made from a good one, each broken in one way.
struct FrameFixture {
    const char* file;
    std::function<Bytes(const Bytes& good)> make;
};

const FrameFixture kFrames[] = {
    {"good.kwf2", [](const Bytes& g) { return g; }},
    {"short.kwf2", [](const Bytes& g) { return Bytes(g.begin(), g.begin() + 261); }},
    {"low_bit_count.kwf2",
     [](const Bytes& g) {
         Bytes f = g;
         setBitCount(&f, 2095);
         return f;
     }},
    {"bits_past_data.kwf2",
     [](const Bytes& g) {
         Bytes f = g;
         setBitCount(&f, 8 * f.size() + 1);
         return f;
     }},
    {"no_prefix_code.kwf2",
     [](const Bytes& g) {
         Bytes f = g;
         std::fill(f.begin(), f.begin() + 256, 1);
         return f;
     }},
    {"code_too_long.kwf2",
     [](const Bytes& g) {
         Bytes f = g;
         f[0x41] = 60;
         return f;
     }},
    {"no_codes.kwf2",
     [](const Bytes&) {
         Bytes f(263, 0);
         setBitCount(&f, 2100);
         return f;
     }},
    {"empty_container.kwf2",
     [](const Bytes&) {
         Bytes f(262, 0);
         setBitCount(&f, 2096);
         return f;
     }},
    // Cut short with a matching bit count: it decodes to a prefix of the container, which then
    // announces more stream bytes than it holds.
    {"cut.kwf2",
     [](const Bytes& g) {
         Bytes f(g.begin(), g.begin() + 262 + (g.size() - 262) / 2);
         setBitCount(&f, 8 * f.size());
         return f;
     }},
};

struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;    // a part of the first line on standard error
    const char* also = "";  // another part of it
};

// Test names and failure messages show the case by its name.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

const ErrorCase kCases[] = {
    // Files that are not frames.
    {"missing_frame", {"info", "missing.kwf2"}, 1, "cannot read missing.kwf2: "},
    {"folder_as_frame", {"info", "sub"}, 1, "cannot read sub"},
    {"shorter_than_header", {"info", "short.kwf2"}, 1, "261 bytes, fewer than its 262-byte header"},
    {"bit_count_below_header",
     {"info", "low_bit_count.kwf2"},
     1,
     "bit count 2095 is below the 2096 bits"},
    {"bit_count_past_data",
     {"decode", "bits_past_data.kwf2", "--size", "40x24"},
     1,
     "the data holds"},
    {"lengths_no_prefix_code", {"info", "no_prefix_code.kwf2"}, 1, "no prefix code"},
    {"length_too_long",
     {"decode", "code_too_long.kwf2", "--size", "40x24"},
     1,
     "code length of 60 bits"},
    {"bits_without_codes", {"info", "no_codes.kwf2"}, 1, "no byte value has a code word"},
    {"no_container_header",
     {"info", "empty_container.kwf2"},
     1,
     "fewer than the 12-byte container header"},
    {"streams_past_container", {"decode", "cut.kwf2", "--size", "40x24"}, 1, "but only"},
    // Sizes that do not fit; the message names the one that does.
    {"size_other_blocks",
     {"decode", "good.kwf2", "--size", "640x480", "-o", "keep.png"},
     1,
     "does not fit this frame (it gives 4800 luma and 1200 chroma blocks, the frame holds Y 15, Cb "
     "2, Cr 2); sizes that fit: ",
     " 40x24"},
    {"size_odd", {"decode", "good.kwf2", "--size", "41x24"}, 1, "even sizes"},
    {"size_below_8", {"decode", "good.kwf2", "--size", "6x80"}, 1, "at least 8x8"},
    // Outputs that cannot be written.
    // The hint names every format written, JPEG and BMP as well as PNG and PPM.
    {"unknown_picture_ending",
     {"decode", "good.kwf2", "--size", "40x24", "-o", "out.xyz"},
     1,
     "no picture format for its ending (use one of .bmp, ",
     ".jpg, "},
    {"picture_folder_missing",
     {"decode", "good.kwf2", "--size", "40x24", "-o", "nowhere/out.png"},
     1,
     "cannot write nowhere/out.png"},
    {"frame_folder_missing",
     {"record", "picture.png", "--frame", "nowhere/f.kwf2"},
     1,
     "cannot write nowhere/f.kwf2"},
    // The frame is whole by then, but is not kept when its reconstruction cannot be written.
    {"decoded_folder_missing",
     {"record", "picture.png", "--decoded", "nowhere/d.png"},
     1,
     "cannot write nowhere/d.png"},
    {"frame_path_is_folder",
     {"record", "picture.png", "--frame", "sub"},
     1,
     "cannot write sub: it is a folder"},
    // Pictures that cannot be recorded.
    {"missing_picture", {"record", "missing.png"}, 1, "cannot read missing.png"},
    {"not_a_picture", {"record", "text.png"}, 1, "text.png is not a picture"},
    {"picture_below_8x8",
     {"record", "tiny.png"},
     1,
     "tiny.png is 6x30 pixels; a frame needs at least 8x8"},
    // Bad arguments: status 2 and the usage.
    {"no_command", {}, 2, "usage: oculet-frame COMMAND"},
    {"unknown_command", {"show", "good.kwf2"}, 2, "unknown command 'show'"},
    {"unknown_option", {"info", "--verbose", "good.kwf2"}, 2, "unknown option '--verbose'"},
    {"option_without_value", {"decode", "good.kwf2", "--size"}, 2, "option '--size' needs a value"},
    {"decode_without_size", {"decode", "good.kwf2"}, 2, "decode needs --size"},
    {"size_not_a_size", {"decode", "good.kwf2", "--size", "40by24"}, 2, "not '40by24'"},
    {"no_frame", {"info"}, 2, "info takes one frame file"},
    {"two_frames", {"info", "good.kwf2", "good.kwf2"}, 2, "unexpected argument 'good.kwf2'"},
    {"two_addresses", {"fetch", "127.0.0.1", "::1"}, 2, "unexpected argument '::1'"},
    {"exposure_not_a_number",
     {"record", "picture.png", "--exposure", "long"},
     2,
     "--exposure wants a number"},
    {"threads_zero",
     {"record", "picture.png", "--threads", "0"},
     2,
     "--threads wants a whole number from 1 to 64, not '0'"},
    {"threads_not_a_number", {"record", "picture.png", "--threads", "all"}, 2, "not 'all'"},
    {"png_without_size", {"fetch", "--png", "x.png"}, 2, "--png needs --size"},
    {"timeout_zero", {"fetch", "--timeout", "0"}, 2, "--timeout wants a number of seconds above 0"},
    {"port_out_of_range", {"fetch", "127.0.0.1:99999"}, 2, "port '99999' is not a number"},
    {"ipv6_without_brackets",
     {"fetch", "::1:9999"},
     2,
     "in brackets: [::1:9999]:9999, or [::1]:9999 if 9999 is the port"},
    {"ipv6_loopback_without_brackets", {"fetch", "::1"}, 2, "in brackets: [::1]:9999"},
};

class ToolErrors : public ::testing::TestWithParam<ErrorCase> {
protected:
    void SetUp() override
    {
        const Bytes good = run_pipeline(pattern_rgb(W, H), W, H).published;
        ASSERT_FALSE(good.empty());
        for (const FrameFixture& f : kFrames)
            write_bytes(f.file, f.make(good));
        save_picture("picture.png", pattern_rgb(W, H), W, H);
        save_picture("tiny.png", pattern_rgb(6, 30), 6, 30);
        write_bytes("text.png", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g', '\n'});
        write_bytes("keep.png", Bytes{'o', 'l', 'd'});
        std::filesystem::create_directory("sub");
    }
    ScopedWorkDir dir;
};

TEST_P(ToolErrors, SayWhyAndLeaveTheFolderAsItWas)
{
    const ErrorCase c = GetParam();
    const auto before = folder_snapshot();
    const ToolResult r = run_tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string firstLine = r.err.substr(0, r.err.find('\n'));
    EXPECT_NE(firstLine.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(firstLine.find(c.also), std::string::npos) << r.err;
    if (c.status == 1)
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    else
        EXPECT_NE(r.err.find("usage: oculet-frame"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(folder_snapshot() == before) << "files were added, changed or removed";
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolErrors, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& p) {
                             return std::string(p.param.name);
                         });

// Frames bent at every byte of the header and the first code bytes: the checks and the decoder
// either refuse them or describe them consistently, never crash or hang.
TEST(HostileFrames, AreRefusedOrDescribedNeverCrash)
{
    ScopedWorkDir dir;
    const Bytes good = run_pipeline(pattern_rgb(W, H), W, H).published;
    ASSERT_FALSE(good.empty());
    Bytes bent = good;
    for (size_t at : {size_t(0), size_t(0x40), size_t(0x78), size_t(255), size_t(256), size_t(259),
                      size_t(261), size_t(262), size_t(263), good.size() - 1}) {
        for (unsigned char value : {0x00, 0x01, 0x39, 0xFF}) {
            bent = good;
            bent[at] = value;
            write_bytes("bent.kwf2", bent);
            const ToolResult info = run_tool({"info", "bent.kwf2"});
            ASSERT_TRUE(info.status == 0 || info.status == 1)
                << "byte " << at << " = " << int(value);
            if (info.status == 0) {
                EXPECT_NE(info.out.find("sizes that fit, likeliest first:"), std::string::npos);
            } else {
                EXPECT_EQ(std::count(info.err.begin(), info.err.end(), '\n'), 1) << info.err;
            }
            const ToolResult decoded = run_tool({"decode", "bent.kwf2", "--size", "40x24"});
            ASSERT_TRUE(decoded.status == 0 || decoded.status == 1)
                << "byte " << at << " = " << int(value);
            EXPECT_EQ(std::filesystem::exists("bent.png"), decoded.status == 0);
            std::filesystem::remove("bent.png");
        }
    }
}

// libpng's warning about a picture's colour profile is not the tool's to pass on: a picture
// that records keeps standard error empty, and one that fails still gets one line.
TEST(PictureWarnings, StayOffStandardError)
{
    ScopedWorkDir dir;
    save_picture("good.png", pattern_rgb(40, 24), 40, 24);
    save_picture("tiny.png", pattern_rgb(6, 30), 6, 30);
    write_bytes("good.png", with_bad_colour_profile(read_bytes("good.png")));
    write_bytes("tiny.png", with_bad_colour_profile(read_bytes("tiny.png")));
    int width = 0, height = 0;
    ASSERT_EQ(load_picture_rgb("good.png", &width, &height).size(), 3u * 40 * 24)
        << "still a picture";

    const ToolResult recorded = run_tool({"record", "good.png"});
    EXPECT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_EQ(recorded.err, "");
    const ToolResult refused = run_tool({"record", "tiny.png"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "oculet-frame record: tiny.png is 6x30 pixels; a frame needs at least 8x8\n");
}

}  // namespace
