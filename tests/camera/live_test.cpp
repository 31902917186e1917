// Live sources through GStreamer: frames as GStreamer makes them (row padding removed), the
// newest-image-only slot, retrieve timeouts, video files that loop, the node map, and every
// way a live source can fail.

#include "tests/camera/emulator_fixture.h"
#include "tests/support/gst_fixtures.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class LiveTest : public EmulatorTest {
protected:
    // The converted image of the next result; fails the test when there is none.
    static Sarn::CSarnImage nextImage(Sarn::CInstantCamera& camera, Sarn::EPixelType type,
                                      std::uint64_t* number = nullptr)
    {
        Sarn::CGrabResultPtr result;
        Sarn::CSarnImage image;
        if (!camera.fetchResult(5000, result, Sarn::TimeoutReturnFalse)) {
            ADD_FAILURE() << "no frame within 5 s";
            return image;
        }
        EXPECT_EQ(result->pixelType(), Sarn::PixelType_RGB8);
        EXPECT_EQ(result->pixelBytes(), std::size_t(3) * result->GetWidth() * result->GetHeight());
        if (number)
            *number = result->frameNumber();
        Sarn::CImageFormatConverter converter;
        converter.setOutputPixelFormat(type);
        converter.Convert(image, result);
        return image;
    }

    ScopedWorkDir dir;
};

TEST_F(LiveTest, FramesAreGstreamersPixelsWithoutRowPadding)
{
    struct Case {
        const char* source;
        const char* caps;
        std::uint32_t width, height;
    };
    // 642 * 3 and 643 * 3 bytes are no multiple of 4, so GStreamer pads those rows. The
    // patterns are still pictures (the plain smpte pattern has a patch of noise).
    for (const Case& c :
         {Case{"videotestsrc pattern=smpte75", "video/x-raw,width=642,height=362", 642, 362},
          Case{"videotestsrc pattern=checkers-8", "video/x-raw,width=643,height=97", 643, 97},
          Case{"videotestsrc pattern=smpte100", "video/x-raw,width=320,height=240", 320, 240},
          Case{"videotestsrc pattern=colors", "video/x-raw,format=I420,width=160,height=120", 160,
               120}}) {
        const std::string description = std::string(c.source) + " ! " + c.caps;
        SCOPED_TRACE(description);
        const std::vector<unsigned char> expected =
            gstLaunchFrame(c.source, c.caps, c.width, c.height, dir.file("reference.rgb"));
        ASSERT_EQ(expected.size(), std::size_t(3) * c.width * c.height);

        auto camera = grabbingCamera("gst:" + description);
        for (int frame = 0; frame < 2; ++frame) {
            const Sarn::CSarnImage rgb = nextImage(*camera, Sarn::PixelType_RGB8);
            ASSERT_EQ(rgb.width(), c.width);
            ASSERT_EQ(rgb.height(), c.height);
            EXPECT_TRUE(imageBytes(rgb) == expected) << "frame " << frame;
        }
        const Sarn::CSarnImage bgr = nextImage(*camera, Sarn::PixelType_BGR8);
        const std::vector<unsigned char> bytes = imageBytes(bgr);
        ASSERT_EQ(bytes.size(), expected.size());
        EXPECT_EQ(bytes[0], expected[2]);
        EXPECT_EQ(bytes[bytes.size() - 1], expected[bytes.size() - 3]);
    }
}

// A live camera delivers RGB8, so the conversion to RGB8 hands out its frame without a copy;
// the image is still the caller's: what the caller writes never reaches the grab result, and
// what it read stays as it was after the result and the camera are gone, until the next
// conversion. The conversion to BGR8 swaps every pixel.
TEST_F(LiveTest, AnRgbFrameIsSharedWithTheImageYetStaysTheCallers)
{
    auto camera =
        grabbingCamera("gst:videotestsrc pattern=smpte75 ! video/x-raw,width=66,height=50");
    Sarn::CGrabResultPtr result;
    ASSERT_TRUE(camera->fetchResult(5000, result, Sarn::TimeoutReturnFalse));
    const auto* pixels = static_cast<const unsigned char*>(result->pixels());
    const std::vector<unsigned char> frame(pixels, pixels + result->pixelBytes());
    ASSERT_EQ(frame.size(), std::size_t(3) * 66 * 50);

    Sarn::CImageFormatConverter converter;
    converter.setOutputPixelFormat(Sarn::PixelType_BGR8);
    Sarn::CSarnImage image;
    converter.Convert(image, result);
    std::vector<unsigned char> swapped = frame;
    for (std::size_t i = 0; i < swapped.size(); i += 3)
        std::swap(swapped[i], swapped[i + 2]);
    EXPECT_EQ(imageBytes(image), swapped);

    converter.setOutputPixelFormat(Sarn::PixelType_RGB8);
    converter.Convert(image, result);
    const Sarn::CSarnImage& readOnly = image;
    const auto* shared = static_cast<const unsigned char*>(readOnly.GetBuffer());
    EXPECT_EQ(shared, pixels) << "the frame was copied";

    auto* own = static_cast<unsigned char*>(image.GetBuffer());
    ASSERT_NE(own, pixels) << "the caller may write into the grab result's pixels";
    EXPECT_EQ(std::vector<unsigned char>(own, own + frame.size()), frame);
    std::fill(own, own + frame.size(), 0);
    EXPECT_EQ(std::vector<unsigned char>(pixels, pixels + frame.size()), frame);
    EXPECT_EQ(readOnly.GetBuffer(), own);
    EXPECT_EQ(image.GetBuffer(), own) << "copied again";

    result.release();
    camera->close();
    camera.reset();
    EXPECT_EQ(std::vector<unsigned char>(shared, shared + frame.size()), frame);
    EXPECT_EQ(imageBytes(image), std::vector<unsigned char>(frame.size(), 0));
}

// The V4L2 pipeline with a test source in place of v4l2src: the size and rate after the path
// are asked of the camera as raw video or JPEG, and raw frames pass the decoding untouched.
TEST_F(LiveTest, V4l2PathAsksForTheSizeAndRateAsRawOrJpeg)
{
    const std::vector<unsigned char> reference =
        gstLaunchFrame("videotestsrc pattern=smpte75", "video/x-raw,width=160,height=120", 160, 120,
                       dir.file("reference.rgb"));
    struct Case {
        const char* standIn;  // what the "camera" offers
        const char* source;
        std::uint32_t width, height;
        double rate;
        bool exact;  // raw: the frames are the reference's pixels
    };
    for (const Case& c :
         {Case{"videotestsrc pattern=smpte75", "v4l2:/dev/video0@160x120@25", 160, 120, 25, true},
          Case{"videotestsrc pattern=smpte75 ! jpegenc", "/dev/video0@160x120@12.5", 160, 120, 12.5,
               false},
          Case{"videotestsrc pattern=smpte75 ! video/x-raw,width=200,height=150,framerate=20/1",
               "v4l2:/dev/video0", 200, 150, 20, false}}) {
        SCOPED_TRACE(std::string(c.standIn) + " as " + c.source);
        Sarn::Emulator::substituteV4l2Source(c.standIn);
        Sarn::Emulator::setSource(c.source);
        auto camera = openCamera();
        EXPECT_DOUBLE_EQ(
            GenApi::CFloatPtr(camera->nodeMap().findNode("AcquisitionFrameRate"))->readValue(),
            c.rate);
        EXPECT_EQ(GenApi::CFloatPtr(camera->nodeMap().findNode("ExposureTime"))->readValue(), 0.0);
        camera->beginGrabbing(Sarn::StrategyNewestImageOnly, Sarn::LoopRunByCaller);
        const Sarn::CSarnImage image = nextImage(*camera, Sarn::PixelType_RGB8);
        EXPECT_EQ(image.width(), c.width);
        EXPECT_EQ(image.height(), c.height);
        if (c.exact) {
            EXPECT_TRUE(imageBytes(image) == reference);
        }
    }
}

// One pending frame at most: frames that arrive while nobody retrieves are dropped, and the
// numbers show how many.
TEST_F(LiveTest, NewestImageOnlyKeepsOneFrameAndCountsTheDropped)
{
    auto camera = grabbingCamera(
        "gst:videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=100/1");
    std::uint64_t first = 0, later = 0, next = 0;
    nextImage(*camera, Sarn::PixelType_RGB8, &first);
    std::this_thread::sleep_for(300ms);
    nextImage(*camera, Sarn::PixelType_RGB8, &later);
    nextImage(*camera, Sarn::PixelType_RGB8, &next);
    EXPECT_GE(later, first + 10) << "frames kept coming while nobody retrieved";
    EXPECT_GT(next, later);
    EXPECT_LE(next, later + 3) << "the frame after the newest is the next one to arrive";
}

TEST_F(LiveTest, RetrieveWaitsForTheNextFrameAtMostItsTimeout)
{
    // One frame every 20 s, in step with the clock: the first comes at once, the next not
    // within any timeout here.
    auto camera =
        grabbingCamera("gst:videotestsrc ! video/x-raw,width=32,height=32,framerate=1/20");
    nextImage(*camera, Sarn::PixelType_RGB8);
    Sarn::CGrabResultPtr result;
    EXPECT_FALSE(camera->fetchResult(100, result, Sarn::TimeoutReturnFalse));
    EXPECT_THROW(camera->fetchResult(100, result, Sarn::TimeoutRaiseError),
                 GenICam::RuntimeException);

    // A retrieve waiting in another thread returns false as soon as grabbing ends.
    bool fetched = true;
    std::thread waiter(
        [&] { fetched = camera->fetchResult(30000, result, Sarn::TimeoutRaiseError); });
    std::this_thread::sleep_for(100ms);
    const auto ended = std::chrono::steady_clock::now();
    camera->endGrabbing();
    waiter.join();
    EXPECT_FALSE(fetched);
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 5s);
    EXPECT_FALSE(camera->fetchResult(100, result, Sarn::TimeoutRaiseError)) << "not grabbing";
}

TEST_F(LiveTest, VideoFilesPlayLoopAndKeepTheirSize)
{
    ASSERT_TRUE(makeVideoFile(dir.file("clip.avi"), 96, 64, 5));
    std::rename(dir.file("clip.avi").c_str(), dir.file("clip.bin").c_str());  // told by content
    for (const std::string& source : {dir.file("clip.bin"), "file://" + dir.file("clip.bin")}) {
        SCOPED_TRACE(source);
        auto camera = grabbingCamera(source);
        std::uint64_t previous = 0;
        for (int frame = 0; frame < 12; ++frame) {  // more than the file holds
            std::uint64_t number = 0;
            const Sarn::CSarnImage image = nextImage(*camera, Sarn::PixelType_RGB8, &number);
            ASSERT_EQ(image.width(), 96u);
            ASSERT_EQ(image.height(), 64u);
            if (frame > 0) {
                EXPECT_GT(number, previous);
            }
            previous = number;
        }
    }
}

// The negotiated format as nodes; a source without an exposure control reads 0 and says so.
TEST_F(LiveTest, NodeMapHoldsTheNegotiatedFormatAndAnExposureOfZero)
{
    Sarn::Emulator::setSource("gst:videotestsrc ! video/x-raw,width=200,height=100,framerate=25/1");
    auto camera = openCamera();
    GenApi::INodeMap& nodes = camera->nodeMap();
    const auto describe = [&](const char* name) -> std::string {
        GenApi::INode* node = nodes.findNode(name);
        return node ? node->description().c_str() : "(none)";
    };
    EXPECT_NE(describe("Width").find(": 200 "), std::string::npos) << describe("Width");
    EXPECT_NE(describe("Height").find(": 100 "), std::string::npos) << describe("Height");
    EXPECT_DOUBLE_EQ(GenApi::CFloatPtr(nodes.findNode("AcquisitionFrameRate"))->readValue(), 25.0);
    EXPECT_NE(describe("AcquisitionFrameRate").find(": 25 "), std::string::npos)
        << describe("AcquisitionFrameRate");
    GenApi::CFloatPtr exposure(nodes.findNode("ExposureTime"));
    ASSERT_TRUE(exposure.isValid());
    EXPECT_EQ(exposure->readValue(), 0.0);
    EXPECT_NE(describe("ExposureTime").find("does not report it"), std::string::npos);
}

TEST_F(LiveTest, SourcesThatCannotStartSayWhy)
{
    std::ofstream(dir.file("notes.avi")) << "these are notes, not a video\n";
    ASSERT_TRUE(makeVideoFile(dir.file("whole.avi"), 96, 64, 5));
    writePrefix(dir.file("whole.avi"), dir.file("cut.avi"), 300);  // the headers cut short
    const bool haveLibcamera = std::system("gst-inspect-1.0 --exists libcamerasrc") == 0;

    struct Case {
        std::string source;
        std::string expected;  // a part of the description
    };
    std::vector<Case> cases = {
        {"v4l2:/dev/video97", "SARN_CAMERA: no such camera device '/dev/video97'"},
        {"/dev/video97@640x480", "SARN_CAMERA: no such camera device '/dev/video97'"},
        {"/dev/null", "SARN_CAMERA: '/dev/null' is not a video capture device"},
        {"v4l2:/dev/video0@640", "SARN_CAMERA: '640' in 'v4l2:/dev/video0@640' is not a size"},
        {"v4l2:/dev/video0@640x480@fast",
         "frame rate in 'v4l2:/dev/video0@640x480@fast': 'fast' is not a positive number"},
        {"v4l2:", "SARN_CAMERA: 'v4l2:' names no device"},
        {"gst: ", "SARN_CAMERA: 'gst: ' has no source description after 'gst:'"},
        {"gst:videotestsrc !",
         "SARN_CAMERA: GStreamer cannot use the description 'videotestsrc !'"},
        {"gst:nosuchsrc0 ! videoconvert", "SARN_CAMERA: GStreamer has no element 'nosuchsrc0' (is "
                                          "the plugin that provides it installed?)"},
        {"gst:videotestsrc ! video/x-raw,width=0",
         "SARN_CAMERA: GStreamer cannot use the description 'videotestsrc ! video/x-raw,width=0': "
         "could not link"},
        {"gst:filesrc location=/nonexistent/x ! decodebin",
         "SARN_CAMERA: the pipeline 'filesrc location=/nonexistent/x ! decodebin' failed: Resource "
         "not found. (from filesrc"},
        {"gst:videotestsrc num-buffers=0", "ended before its first frame"},
        {dir.file("notes.avi"),
         "SARN_CAMERA: '" + dir.file("notes.avi") +
             "' is not a video file that GStreamer can play: Could not determine type of stream."},
        {dir.file("cut.avi"),
         "SARN_CAMERA: '" + dir.file("cut.avi") +
             "' is not a video file that GStreamer can play: Could not demultiplex stream."},
        {"file://" + dir.file("gone.avi"),
         "is not a video file that GStreamer can play: Resource not found"},
        {"nosuchscheme://host/x", "SARN_CAMERA: cannot play 'nosuchscheme://host/x': No URI "
                                  "handler implemented for \"nosuchscheme\"."},
    };
    if (!haveLibcamera)
        cases.push_back({"gst:libcamerasrc", "GStreamer has no element 'libcamerasrc' (install the "
                                             "Debian package gstreamer1.0-libcamera)"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const std::string text = failureOf(c.source);
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
}

// Every core busy while it runs: a process per core and as many again, each spinning until
// the object is destroyed, so that GStreamer's threads are preempted at any point.
class CoreLoad {
public:
    CoreLoad()
    {
        const unsigned count = 2 * std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            const pid_t child = fork();
            if (child == 0)
                for (volatile unsigned long spin = 0;; spin = spin + 1) {
                }
            if (child > 0)
                children_.push_back(child);
        }
    }
    ~CoreLoad()
    {
        for (pid_t child : children_)
            kill(child, SIGKILL);
        for (pid_t child : children_)
            waitpid(child, nullptr, 0);
    }
    CoreLoad(const CoreLoad&) = delete;
    CoreLoad& operator=(const CoreLoad&) = delete;

private:
    std::vector<pid_t> children_;
};

// A file cut inside its headers gives the demuxer's error every time, however loaded the
// machine. The demuxer reads in a thread of its own that starts while its bin brings it to
// PAUSED, and the bin drops errors posted meanwhile (filtered_errors.h): before the SDK
// judged those errors itself, about one run in six ended with "gave no frame within 10 s"
// on a loaded machine.
TEST_F(LiveTest, ACutVideoFileSaysSoEveryTimeUnderLoad)
{
    ASSERT_TRUE(makeVideoFile(dir.file("whole.avi"), 96, 64, 5));
    writePrefix(dir.file("whole.avi"), dir.file("cut.avi"), 300);
    CoreLoad load;
    for (int run = 0; run < 40; ++run) {
        const std::string text = failureOf(dir.file("cut.avi"));
        ASSERT_NE(
            text.find("is not a video file that GStreamer can play: Could not demultiplex stream."),
            std::string::npos)
            << "run " << run << ": " << text;
    }
}

// Losing the camera while grabbing raises the runtime error with GStreamer's message, even to
// a caller that asked for false on timeouts; a new device afterwards works again.
TEST_F(LiveTest, LostCameraRaisesAndTheNextDeviceWorks)
{
    struct Case {
        const char* source;
        const char* expected;
    };
    for (const Case& c :
         {Case{"gst:videotestsrc num-buffers=4 ! video/x-raw,width=32,height=32,framerate=100/1",
               "was lost: the stream ended"},
          Case{"gst:videotestsrc ! video/x-raw,width=32,height=32,framerate=100/1 ! identity "
               "error-after=4",
               "was lost: Failed after iterations as requested. (from identity"}}) {
        SCOPED_TRACE(c.source);
        auto camera = grabbingCamera(c.source);
        int frames = 0;
        std::string error;
        try {
            Sarn::CGrabResultPtr result;
            while (frames < 100 && camera->fetchResult(5000, result, Sarn::TimeoutReturnFalse))
                ++frames;
        } catch (const GenICam::RuntimeException& lost) {
            error = lost.GetDescription();
        }
        EXPECT_GE(frames, 1);
        EXPECT_LE(frames, 4);
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        Sarn::CGrabResultPtr result;
        EXPECT_FALSE(camera->fetchResult(100, result, Sarn::TimeoutReturnFalse)) << "torn down";
        camera->close();
    }
    auto again = grabbingCamera("gst:videotestsrc ! video/x-raw,width=32,height=32");
    EXPECT_EQ(nextImage(*again, Sarn::PixelType_RGB8).width(), 32u);
}

TEST_F(LiveTest, FrameRateSettingIsIgnoredWithOneLine)
{
    setenv("SARN_CAMERA_FPS", "5", 1);
    Sarn::Emulator::setSource("gst:videotestsrc ! video/x-raw,width=32,height=32,framerate=50/1");
    testing::internal::CaptureStderr();
    Sarn::ISarnDevice* device = createDevice();
    const std::string said = testing::internal::GetCapturedStderr();
    Sarn::CInstantCamera camera(device);
    camera.open();
    EXPECT_EQ(said, "oculet: SARN_CAMERA_FPS is ignored: the live source 'videotestsrc ! "
                    "video/x-raw,width=32,height=32,framerate=50/1' runs at its own rate\n");
    EXPECT_DOUBLE_EQ(
        GenApi::CFloatPtr(camera.nodeMap().findNode("AcquisitionFrameRate"))->readValue(), 50.0);
    unsetenv("SARN_CAMERA_FPS");
}

}  // namespace
