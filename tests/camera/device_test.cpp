// Devices and cameras: creation and its errors, opening, the node map, who destroys the
// device, the call log and the initialisation depth.

#include "tests/camera/emulator_fixture.h"

#include <algorithm>

namespace {

class DeviceTest : public EmulatorTest {};

std::string createError()
{
    try {
        Sarn::CDeviceInfo info;
        info.SetDeviceClass("TavrinZeda");
        Sarn::ISarnDevice* device = Sarn::CTlFactory::GetInstance().createDevice(info);
        Sarn::CTlFactory::GetInstance().destroyDevice(device);
    } catch (const GenICam::RuntimeException& error) {
        return error.GetDescription();
    }
    return "";
}

TEST_F(DeviceTest, FrameRateFromTheEnvironment)
{
    struct Case {
        const char* value;  // null: unset
        double fps;         // 0: refused
    };
    for (const Case& c :
         {Case{nullptr, 30}, Case{"", 30}, Case{"12.5", 12.5}, Case{"200", 200}, Case{"1e2", 100},
          Case{"10000", 10000}, Case{"abc", 0}, Case{"0", 0}, Case{"-5", 0}, Case{"30fps", 0},
          Case{" 30", 0}, Case{"inf", 0}, Case{"nan", 0}, Case{"1e400", 0}, Case{"10001", 0}}) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            setenv("SARN_CAMERA_FPS", c.value, 1);
        else
            unsetenv("SARN_CAMERA_FPS");
        if (c.fps == 0) {
            const std::string error = createError();
            if (std::string(c.value) == "10001")
                EXPECT_EQ(error, "SARN_CAMERA_FPS: '10001' is above the highest rate, 10000");
            else
                EXPECT_EQ(error, "SARN_CAMERA_FPS: '" + std::string(c.value) +
                                     "' is not a positive number");
            continue;
        }
        auto camera = openCamera();
        GenApi::CFloatPtr rate(camera->nodeMap().findNode("AcquisitionFrameRate"));
        EXPECT_EQ(rate->readValue(), c.fps);
    }
}

TEST_F(DeviceTest, FrameRateControlOverridesTheEnvironment)
{
    setenv("SARN_CAMERA_FPS", "abc", 1);
    Sarn::Emulator::setFrameRate(50);
    auto camera = openCamera();
    EXPECT_EQ(GenApi::CFloatPtr(camera->nodeMap().findNode("AcquisitionFrameRate"))->readValue(),
              50.0);

    for (double bad : {0.0, -1.0, 20000.0}) {
        Sarn::Emulator::setFrameRate(bad);
        EXPECT_EQ(createError().rfind("Emulator::setFrameRate: ", 0), 0u) << bad;
    }
}

TEST_F(DeviceTest, CreationFailures)
{
    struct Case {
        const char* name;
        void (*arrange)();
        const char* deviceClass;
        const char* expected;
    };
    for (const Case& c : {
             Case{"other class", [] {}, "Marlin",
                  "No device of class 'Marlin' found; the only device class is 'TavrinZeda'"},
             Case{"empty class", [] {}, "",
                  "No device of class '' found; the only device class is 'TavrinZeda'"},
             Case{"injected failure", [] { Sarn::Emulator::failDeviceCreation(true); },
                  "TavrinZeda",
                  "No camera of device class 'TavrinZeda' present: device creation failed"},
             Case{"source none", [] { Sarn::Emulator::setSource("none"); }, "TavrinZeda",
                  "No camera of device class 'TavrinZeda' present: Emulator::setSource is 'none'"},
             Case{"not initialised", [] { Sarn::SarnTerminate(); }, "TavrinZeda",
                  "The SDK is not initialised: call SarnInitialize first"},
         }) {
        SCOPED_TRACE(c.name);
        Sarn::Emulator::reset();
        c.arrange();
        try {
            createDevice(c.deviceClass);
            ADD_FAILURE() << "no error";
        } catch (const GenICam::RuntimeException& error) {
            EXPECT_STREQ(error.GetDescription(), c.expected);
            EXPECT_STREQ(error.what(), c.expected);
        }
        if (Sarn::Emulator::initialiseDepth() == 0)
            Sarn::SarnInitialize();
    }
}

TEST_F(DeviceTest, OpenAndCloseLifecycle)
{
    Sarn::CInstantCamera camera(createDevice());
    EXPECT_FALSE(camera.isOpen());
    EXPECT_THROW(camera.nodeMap(), GenICam::RuntimeException);
    EXPECT_THROW(camera.beginGrabbing(Sarn::StrategyNewestImageOnly, Sarn::LoopRunByCaller),
                 GenICam::RuntimeException);

    Sarn::Emulator::failOpen(true);
    EXPECT_THROW(camera.open(), GenICam::RuntimeException);
    EXPECT_FALSE(camera.isOpen());
    Sarn::Emulator::failOpen(false);
    camera.open();
    EXPECT_TRUE(camera.isOpen());

    camera.beginGrabbing(Sarn::StrategyNewestImageOnly, Sarn::LoopRunByCaller);
    EXPECT_TRUE(camera.isGrabbing());
    EXPECT_THROW(camera.beginGrabbing(Sarn::StrategyNewestImageOnly, Sarn::LoopRunByCaller),
                 GenICam::LogicalErrorException);
    camera.close();  // ends grabbing too
    EXPECT_FALSE(camera.isGrabbing());
    EXPECT_FALSE(camera.isOpen());
    EXPECT_THROW(camera.nodeMap(), GenICam::RuntimeException);
    EXPECT_NO_THROW(camera.close());
    EXPECT_NO_THROW(camera.endGrabbing());

    camera.open();  // the device is still there
    EXPECT_TRUE(camera.isOpen());
    camera.destroyDevice();
    EXPECT_FALSE(camera.isOpen());
    EXPECT_NO_THROW(camera.destroyDevice());
    EXPECT_NO_THROW(camera.close());
    try {
        camera.open();
        ADD_FAILURE() << "opened without a device";
    } catch (const GenICam::RuntimeException& error) {
        EXPECT_STREQ(error.GetDescription(), "Cannot open the camera: it has no device");
    }
}

TEST_F(DeviceTest, OnlyACallerRunGrabLoopIsOffered)
{
    auto camera = openCamera();
    EXPECT_THROW(camera->beginGrabbing(Sarn::StrategyNewestImageOnly, Sarn::LoopRunByCamera),
                 GenICam::LogicalErrorException);
    EXPECT_FALSE(camera->isGrabbing());
}

// With CleanupDestroyDevice the camera object takes its device with it; with
// CleanupKeepDevice the device outlives it and serves the next camera.
TEST_F(DeviceTest, CleanupDecidesWhoDestroysTheDevice)
{
    for (Sarn::ECleanup cleanup : {Sarn::CleanupDestroyDevice, Sarn::CleanupKeepDevice}) {
        SCOPED_TRACE(cleanup);
        Sarn::ISarnDevice* device = createDevice();
        {
            Sarn::CInstantCamera first(device, cleanup);
            first.open();
        }
        Sarn::CInstantCamera second(device, Sarn::CleanupDestroyDevice);
        if (cleanup == Sarn::CleanupKeepDevice) {
            EXPECT_NO_THROW(second.open());
        } else {
            EXPECT_THROW(second.open(), GenICam::RuntimeException);
        }
    }
}

TEST_F(DeviceTest, DestroyingADeviceTwiceIsHarmless)
{
    Sarn::ISarnDevice* device = createDevice();
    Sarn::CInstantCamera camera(device);
    Sarn::CTlFactory::GetInstance().destroyDevice(device);
    EXPECT_THROW(camera.open(), GenICam::RuntimeException);
    EXPECT_NO_THROW(camera.destroyDevice());
    EXPECT_NO_THROW(Sarn::CTlFactory::GetInstance().destroyDevice(device));
    EXPECT_NO_THROW(Sarn::CTlFactory::GetInstance().destroyDevice(nullptr));
}

TEST_F(DeviceTest, NodeMapListsItsNodesInAFixedOrder)
{
    auto camera = openCamera();
    GenApi::node_vector nodes;
    camera->nodeMap().listNodes(nodes);
    std::vector<std::string> names;
    for (GenApi::INode* node : nodes) {
        names.push_back(node->name().c_str());
        EXPECT_GT(node->description().size(), 0u) << names.back();
        EXPECT_EQ(std::string(node->name(true)), "Device::" + names.back());
        EXPECT_EQ(camera->nodeMap().findNode(node->name()), node);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"DeviceModelName", "DeviceSerialNumber", "Width", "Height",
                                        "PixelFormat", "ExposureTime", "Gain",
                                        "AcquisitionFrameRate", "AcquisitionMode", "TriggerMode"}));
    EXPECT_EQ(camera->nodeMap().findNode("Device::Gain"), camera->nodeMap().findNode("Gain"));
    EXPECT_EQ(camera->nodeMap().findNode("exposuretime"), nullptr);
    // listNodes appends.
    camera->nodeMap().listNodes(nodes);
    EXPECT_EQ(nodes.size(), 2 * names.size());

    GenApi::CFloatPtr exposure(camera->nodeMap().findNode("ExposureTime"));
    ASSERT_TRUE(exposure.isValid());
    EXPECT_EQ(exposure->readValue(false, false), 10000.0);
}

// Reading a float through a pointer that holds no float node: a missing node, a node of
// another kind, or none at all.
TEST_F(DeviceTest, FloatPointerWithoutAFloatNodeRaises)
{
    Sarn::Emulator::removeExposureNode(true);
    auto camera = openCamera();
    GenApi::INodeMap& map = camera->nodeMap();
    for (GenApi::INode* node : {map.findNode("ExposureTime"), map.findNode("Width"),
                                static_cast<GenApi::INode*>(nullptr)}) {
        GenApi::CFloatPtr pointer(node);
        EXPECT_FALSE(pointer.isValid());
        try {
            pointer->readValue(false, false);
            ADD_FAILURE() << "no error";
        } catch (const GenICam::LogicalErrorException& error) {
            EXPECT_STREQ(error.GetDescription(), "NULL pointer dereferenced");
        }
    }
    GenApi::node_vector nodes;
    map.listNodes(nodes);
    EXPECT_EQ(
        std::count_if(nodes.begin(), nodes.end(),
                      [](GenApi::INode* n) { return std::string(n->name()) == "ExposureTime"; }),
        0);
    EXPECT_TRUE(GenApi::CFloatPtr(map.findNode("Gain")).isValid());

    // The setting applies from the next open.
    Sarn::Emulator::removeExposureNode(false);
    camera->close();
    camera->open();
    EXPECT_TRUE(GenApi::CFloatPtr(camera->nodeMap().findNode("ExposureTime")).isValid());
}

TEST_F(DeviceTest, EmptyResultHolderRaisesOnUse)
{
    Sarn::CGrabResultPtr result;
    EXPECT_FALSE(result.isValid());
    EXPECT_THROW(result->GrabSucceeded(), GenICam::LogicalErrorException);
}

// The calls of one run of the program's loop, each logged once and in order; work the SDK
// does for itself (close inside destroyDevice, the device's destruction in the destructor)
// is not logged.
TEST_F(DeviceTest, CallLogRecordsEachPublicCallOnce)
{
    Sarn::Emulator::recordCalls(true);
    Sarn::Emulator::setSource("pattern:8x8");
    Sarn::Emulator::setFrameRate(200);
    {
        Sarn::CDeviceInfo info;
        info.SetDeviceClass("TavrinZeda");
        Sarn::CInstantCamera camera(Sarn::CTlFactory::GetInstance().createDevice(info),
                                    Sarn::CleanupDestroyDevice);
        camera.open();
        GenApi::node_vector nodes;
        camera.nodeMap().listNodes(nodes);
        nodes.front()->name();
        nodes.front()->description();
        camera.beginGrabbing(Sarn::StrategyNewestImageOnly, Sarn::LoopRunByCaller);
        Sarn::CGrabResultPtr result;
        camera.fetchResult(5000, result, Sarn::TimeoutReturnFalse);
        result->GrabSucceeded();
        GenApi::CFloatPtr(camera.nodeMap().findNode("ExposureTime"))->readValue();
        Sarn::CSarnImage image;
        Sarn::CImageFormatConverter converter;
        converter.setOutputPixelFormat(Sarn::PixelType_RGB8);
        converter.Convert(image, result);
        camera.endGrabbing();
        camera.isOpen();
        camera.destroyDevice();
    }
    Sarn::SarnTerminate();
    Sarn::SarnInitialize();  // for the fixture's own SarnTerminate
    const std::vector<std::string> expected = {"CDeviceInfo::SetDeviceClass",
                                               "CTlFactory::GetInstance",
                                               "CTlFactory::createDevice",
                                               "CInstantCamera::CInstantCamera",
                                               "CInstantCamera::open",
                                               "CInstantCamera::nodeMap",
                                               "INodeMap::listNodes",
                                               "INode::name",
                                               "INode::description",
                                               "CInstantCamera::beginGrabbing",
                                               "CInstantCamera::fetchResult",
                                               "CGrabResultPtr::operator->",
                                               "IGrabResult::GrabSucceeded",
                                               "CInstantCamera::nodeMap",
                                               "INodeMap::findNode",
                                               "CFloatPtr::operator->",
                                               "IFloat::readValue",
                                               "CImageFormatConverter::Convert",
                                               "CInstantCamera::endGrabbing",
                                               "CInstantCamera::isOpen",
                                               "CInstantCamera::destroyDevice",
                                               "CInstantCamera::~CInstantCamera",
                                               "SarnTerminate",
                                               "SarnInitialize"};
    EXPECT_EQ(Sarn::Emulator::calls(), expected);

    Sarn::Emulator::clearCalls();
    EXPECT_TRUE(Sarn::Emulator::calls().empty());
}

// A program that runs for months keeps nothing per call: without recordCalls the log stays
// empty, for an emulated and a live camera; turning it off keeps what was recorded, and
// reset() turns it off.
TEST_F(DeviceTest, CallLogRecordsOnlyWhileATestAsksForIt)
{
    const auto runCamera = [](const std::string& source) {
        Sarn::Emulator::setSource(source);
        auto camera = std::make_unique<Sarn::CInstantCamera>(createDevice());
        camera->open();
        camera->beginGrabbing(Sarn::StrategyNewestImageOnly, Sarn::LoopRunByCaller);
        Sarn::CGrabResultPtr result;
        for (int frame = 0; frame < 3; ++frame) {
            ASSERT_TRUE(camera->fetchResult(5000, result, Sarn::TimeoutReturnFalse));
            result->GrabSucceeded();
            result->GetWidth();
        }
        camera->close();
    };
    for (const char* source :
         {"pattern:16x16", "gst:videotestsrc ! video/x-raw,width=16,height=16"}) {
        SCOPED_TRACE(source);
        runCamera(source);
        EXPECT_EQ(Sarn::Emulator::calls(), std::vector<std::string>{});

        Sarn::Emulator::recordCalls(true);
        Sarn::CTlFactory::GetInstance();
        Sarn::Emulator::recordCalls(false);
        runCamera(source);
        EXPECT_EQ(Sarn::Emulator::calls(), std::vector<std::string>{"CTlFactory::GetInstance"});

        Sarn::Emulator::recordCalls(true);
        Sarn::Emulator::reset();
        runCamera(source);
        EXPECT_EQ(Sarn::Emulator::calls(), std::vector<std::string>{});
    }
}

TEST_F(DeviceTest, InitialiseDepthCountsUnmatchedInitialisations)
{
    // The fixture holds one.
    EXPECT_EQ(Sarn::Emulator::initialiseDepth(), 1);
    Sarn::SarnInitialize();
    EXPECT_EQ(Sarn::Emulator::initialiseDepth(), 2);
    Sarn::SarnTerminate(true);
    Sarn::SarnTerminate(false);
    EXPECT_EQ(Sarn::Emulator::initialiseDepth(), 0);
    Sarn::SarnTerminate();  // an unmatched terminate does not go below zero
    EXPECT_EQ(Sarn::Emulator::initialiseDepth(), 0);
    Sarn::SarnInitialize();
    EXPECT_EQ(Sarn::Emulator::initialiseDepth(), 1);
    Sarn::Emulator::reset();  // leaves the depth alone
    EXPECT_EQ(Sarn::Emulator::initialiseDepth(), 1);
}

}  // namespace
