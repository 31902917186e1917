// A camera password never shows: hideCredentials on its own, then every text the SDK makes
// for a source whose URI carries one (error descriptions, node descriptions, the line it
// prints), while the camera still opens with the real password.

#include "tests/camera/emulator_fixture.h"
#include "tests/support/basic_auth_server.h"
#include "tests/support/gst_fixtures.h"
#include "tests/support/temp_dir.h"

#include <sarn/credentials.h>

#include <cstdlib>

namespace {

const char* const kPassword = "PASSWORD";

TEST(HideCredentials, ReplacesTheUserInformationOfEveryUri)
{
    struct Case {
        const char* text;
        const char* shown;
    };
    for (const Case& c : {
             Case{"rtsp://viewer:PASSWORD@10.0.0.2/stream", "rtsp://***@10.0.0.2/stream"},
             Case{"rtsp://viewer@10.0.0.2:554/stream", "rtsp://***@10.0.0.2:554/stream"},
             Case{"http://10.0.0.2/a@b/c", "http://***@b/c"},  // a '@' in the path: hidden too
             Case{"rtsp://admin:P@ss@10.0.0.2/x", "rtsp://***@10.0.0.2/x"},
             Case{"rtsp://admin:pa/ss@10.0.0.2/x", "rtsp://***@10.0.0.2/x"},
             Case{"rtsp://u:p#q?r@h", "rtsp://***@h"},
             Case{"rtsp://10.0.0.2/stream", "rtsp://10.0.0.2/stream"},
             Case{"uridecodebin uri=rtsp://u:PASSWORD@127.0.0.1:1/x ! videoconvert",
                  "uridecodebin uri=rtsp://***@127.0.0.1:1/x ! videoconvert"},
             Case{"souphttpsrc location=\"http://u:PASSWORD@h/a\" user-agent=x",
                  "souphttpsrc location=\"http://***@h/a\" user-agent=x"},
             Case{"cannot play 'rtsp://a:b@h/1' nor 'http://c:d@i/2': no",
                  "cannot play 'rtsp://***@h/1' nor 'http://***@i/2': no"},
             Case{"file://user:PASSWORD@localhost/x.avi", "file://***@localhost/x.avi"},
             Case{"no URI here: user:PASSWORD@host", "no URI here: user:PASSWORD@host"},
             Case{"", ""},
             Case{"://@", "://***@"},
         }) {
        EXPECT_EQ(Sarn::hideCredentials(c.text), c.shown) << c.text;
    }
}

class CredentialsTest : public EmulatorTest {
protected:
    // Every node's name and description, one line each, as the program lists them.
    static std::string nodeListing(Sarn::CInstantCamera& camera)
    {
        GenApi::node_vector nodes;
        camera.nodeMap().listNodes(nodes);
        std::string listing;
        for (GenApi::INode* node : nodes)
            listing +=
                std::string(node->name().c_str()) + " -> " + node->description().c_str() + "\n";
        return listing;
    }

    ScopedWorkDir dir;
};

// Sources that fail, each in its own way, with the password in their text.
TEST_F(CredentialsTest, ErrorsOfSourcesWithAPasswordHideIt)
{
    struct Case {
        std::string source;
        std::string expected;  // a part of the description
    };
    for (const Case& c : {
             Case{"rtsp://viewer:PASSWORD@127.0.0.1:1/stream",
                  "cannot play 'rtsp://***@127.0.0.1:1/stream'"},
             Case{"gst:uridecodebin uri=rtsp://user:PASSWORD@127.0.0.1:1/x",
                  "the pipeline 'uridecodebin uri=rtsp://***@127.0.0.1:1/x' failed"},
             Case{"gst:uridecodebin uri=rtsp://user:PASSWORD@127.0.0.1:1/x !",
                  "GStreamer cannot use the description 'uridecodebin uri=rtsp://***@127.0.0.1:1/x "
                  "!'"},
             Case{"file://user:PASSWORD@localhost" + dir.file("clip.avi"), "'file://***@localhost"},
             Case{"nosuchscheme://user:PASSWORD@127.0.0.1/x",
                  "cannot play 'nosuchscheme://***@127.0.0.1/x'"},
         }) {
        SCOPED_TRACE(c.source);
        const std::string text = failureOf(c.source);
        EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
}

// An HTTP camera that asks for a password: the SDK hands GStreamer the real one (the server
// counts the request it served), and shows it nowhere; a wrong one is refused, and hidden.
TEST_F(CredentialsTest, AStreamOpensWithThePasswordThatNoTextShows)
{
    ASSERT_TRUE(makeVideoFile(dir.file("clip.avi"), 96, 64, 50));
    BasicAuthServer server(dir.file("clip.avi"), "viewer", kPassword);
    ASSERT_NE(server.port(), 0);
    const std::string address = "127.0.0.1:" + std::to_string(server.port()) + "/clip.avi";

    setenv("SARN_CAMERA_FPS", "5", 1);
    testing::internal::CaptureStderr();
    setenv("SARN_CAMERA", ("http://viewer:" + std::string(kPassword) + "@" + address).c_str(), 1);
    auto camera = openCamera();
    const std::string said = testing::internal::GetCapturedStderr();
    unsetenv("SARN_CAMERA_FPS");
    EXPECT_EQ(said, "oculet: SARN_CAMERA_FPS is ignored: the live source 'http://***@" + address +
                        "' runs at its own rate\n");
    EXPECT_GE(server.served(), 1);
    camera->beginGrabbing(Sarn::StrategyNewestImageOnly, Sarn::LoopRunByCaller);
    EXPECT_EQ(nextRgb(*camera).size(), std::size_t(3) * 96 * 64);
    const std::string listing = nodeListing(*camera);
    EXPECT_EQ(listing.find(kPassword), std::string::npos) << listing;
    EXPECT_NE(listing.find("live source 'http://***@" + address + "'"), std::string::npos)
        << listing;
    camera.reset();

    const int refusedBefore = server.refused();
    const std::string text =
        failureOf("http://viewer:WRONG" + std::string(kPassword) + "@" + address);
    EXPECT_GT(server.refused(), refusedBefore);
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_NE(text.find("cannot play 'http://***@" + address + "'"), std::string::npos) << text;
}

}  // namespace
