#pragma once
// A clean emulator for each test: no environment settings, no overrides or faults, the SDK
// initialised for the test's life, and helpers that make an open camera.

#include <sarn/emulator_control.h>
#include <sarn/sarn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("SARN_CAMERA");
        unsetenv("SARN_CAMERA_FPS");
        Sarn::Emulator::reset();
        Sarn::SarnInitialize();
        Sarn::Emulator::clearCalls();
    }

    void TearDown() override
    {
        Sarn::SarnTerminate();
        Sarn::Emulator::reset();
    }

    static Sarn::ISarnDevice* createDevice(const char* deviceClass = "TavrinZeda")
    {
        Sarn::CDeviceInfo info;
        info.SetDeviceClass(deviceClass);
        return Sarn::CTlFactory::GetInstance().createDevice(info);
    }

    static std::unique_ptr<Sarn::CInstantCamera> openCamera()
    {
        auto camera = std::make_unique<Sarn::CInstantCamera>(createDevice());
        camera->open();
        return camera;
    }

    // The description of the error of a device on SARN_CAMERA=`source` that cannot be made
    // or opened.
    static std::string failureOf(const std::string& source)
    {
        setenv("SARN_CAMERA", source.c_str(), 1);
        try {
            auto camera = std::make_unique<Sarn::CInstantCamera>(createDevice());
            camera->open();
        } catch (const GenICam::GenericException& error) {
            return error.GetDescription();
        }
        return "(no error)";
    }

    // An open camera on `source` at `fps`, already grabbing newest images only.
    static std::unique_ptr<Sarn::CInstantCamera> grabbingCamera(const std::string& source,
                                                                double fps = 200)
    {
        Sarn::Emulator::setSource(source);
        Sarn::Emulator::setFrameRate(fps);
        auto camera = openCamera();
        camera->beginGrabbing(Sarn::StrategyNewestImageOnly, Sarn::LoopRunByCaller);
        return camera;
    }

    // The pixels of a converted image (three bytes a pixel).
    static std::vector<unsigned char> imageBytes(const Sarn::CSarnImage& image)
    {
        const auto* bytes = static_cast<const unsigned char*>(image.GetBuffer());
        return std::vector<unsigned char>(bytes,
                                          bytes + std::size_t(3) * image.width() * image.height());
    }

    // The next result converted to RGB8; fails the test when there is none.
    static std::vector<unsigned char> nextRgb(Sarn::CInstantCamera& camera,
                                              std::uint64_t* frameNumber = nullptr)
    {
        Sarn::CGrabResultPtr result;
        if (!camera.fetchResult(5000, result, Sarn::TimeoutReturnFalse)) {
            ADD_FAILURE() << "no result within 5 s";
            return {};
        }
        if (frameNumber)
            *frameNumber = result->frameNumber();
        Sarn::CSarnImage image;
        Sarn::CImageFormatConverter converter;
        converter.setOutputPixelFormat(Sarn::PixelType_RGB8);
        converter.Convert(image, result);
        return imageBytes(image);
    }
};
