// fetch against a stand-in for the frame service on a port of its own: the bytes it sends,
// and the ways a service can fail a client.

#include "tests/tools/frame_server_stub.h"
#include "tests/tools/tool_test_support.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

class Fetch : public ::testing::Test {
protected:
    ScopedWorkDir dir;
};

TEST_F(Fetch, SavesTheServedFrameAndItsPicture)
{
    const PipelineRun expected = run_pipeline(pattern_rgb(48, 32), 48, 32);
    FrameServerStub service(expected.published, FrameServerStub::Ending::Close);
    const std::string address = "127.0.0.1:" + std::to_string(service.port());
    const ToolResult r = run_tool({"fetch", address, "-o", "got.kwf2", "--size", "48x32"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(service.served());
    EXPECT_EQ(read_bytes("got.kwf2"), expected.published);
    int w = 0, h = 0;
    // Giving --size makes fetch decode as well; the picture takes the frame file's name with a
    // .png ending, so got.kwf2 leads to got.png.
    EXPECT_EQ(load_picture_rgb("got.png", &w, &h), expected.reconstruction);
    EXPECT_EQ(r.out, "got.png: PNG picture, 48x32\ngot.kwf2: compressed frame, " +
                         std::to_string(expected.published.size()) + " bytes from " + address +
                         "\n");
}

TEST_F(Fetch, DefaultsToFetchedFrameFileAndTakesAPortAlone)
{
    const PipelineRun expected = run_pipeline(pattern_rgb(16, 16), 16, 16);
    FrameServerStub service(expected.published, FrameServerStub::Ending::Close);
    const ToolResult r = run_tool({"fetch", ":" + std::to_string(service.port())});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes("fetched.kwf2"), expected.published);
    EXPECT_FALSE(std::filesystem::exists("fetched.png"));
    EXPECT_FALSE(std::filesystem::exists("frame.kwf2"));
}

// kind decides what the stub replies, how it ends the connection and which port and size the tool
// gets. message is a part of the expected error text, cut before anything that varies, such as the
// port picked at run time.
struct ServiceFailure {
    const char* name;
    enum { Refused, Silent, Hanging, NotAFrame, WrongSize } kind;
    const char* message;
};

// Test names and failure messages show the case by its name.
void PrintTo(const ServiceFailure& c, std::ostream* os) { *os << c.name; }

const ServiceFailure kFailures[] = {
    {"connection_refused", ServiceFailure::Refused, "cannot connect to 127.0.0.1:"},
    {"no_frame_yet", ServiceFailure::Silent, "sent no frame (0 bytes)"},
    {"never_closes", ServiceFailure::Hanging, "timed out after 0.5 s: "},
    {"not_a_frame", ServiceFailure::NotAFrame,
     "not a compressed frame: 200 bytes, fewer than its 262-byte header"},
    {"size_does_not_fit", ServiceFailure::WrongSize, "--size 64x64 does not fit this frame"},
};

class FetchFailures : public ::testing::TestWithParam<ServiceFailure> {
protected:
    ScopedWorkDir dir;
};

TEST_P(FetchFailures, ReportOneLineAndWriteNothing)
{
    const ServiceFailure c = GetParam();
    const Bytes frame = run_pipeline(pattern_rgb(48, 32), 48, 32).published;
    // Stays empty for Refused, where the stub is not contacted, and for Silent, where the
    // connection closes after 0 bytes.
    Bytes reply;
    if (c.kind == ServiceFailure::Hanging)
        reply.assign(frame.begin(), frame.begin() + 100);
    else if (c.kind == ServiceFailure::NotAFrame)
        reply.assign(200, 0xFF);
    else if (c.kind == ServiceFailure::WrongSize)
        reply = frame;
    // Only a connection left open can run into the timeout; closing after the 100 bytes would end
    // the reply instead.
    const auto ending = c.kind == ServiceFailure::Hanging ? FrameServerStub::Ending::StayOpen
                                                          : FrameServerStub::Ending::Close;
    FrameServerStub service(reply, ending);
    const unsigned short port = c.kind == ServiceFailure::Refused ? closed_port() : service.port();

    // 48x32 has 6 x 4 = 24 luma tiles of 8x8 and 64x64 has 64, so in the WrongSize case a whole,
    // valid frame fails on its size alone. The 0.5 here is the figure the timeout message quotes.
    const ToolResult r =
        run_tool({"fetch", "127.0.0.1:" + std::to_string(port), "--timeout", "0.5", "--size",
                  c.kind == ServiceFailure::WrongSize ? "64x64" : "48x32"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Holds for a frame that arrived whole as well: with WrongSize not even the .kwf2 file may be
    // kept.
    EXPECT_TRUE(std::filesystem::is_empty(".")) << "an output file was left behind";
}

INSTANTIATE_TEST_SUITE_P(Services, FetchFailures, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<ServiceFailure>& p) {
                             // gtest accepts only letters, digits and underscores here, and each
                             // name once, so the table's names keep to that.
                             return std::string(p.param.name);
                         });

}  // namespace
