#pragma once
// Public interface of the camera SDK stand-in. The program includes this header only;
// the emulator's test controls live in emulator_control.h.
//
// The one device class is "TavrinZeda", whose source is chosen by the environment variable
// SARN_CAMERA (see docs/cameras.md): an emulated camera (a test pattern or pictures, at the rate
// SARN_CAMERA_FPS, default 30) or a live one through GStreamer (a V4L2 device, a GStreamer
// source description, a video file or a URI).

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace GenICam {

// The SDK's string type.
class gcstring {
public:
    gcstring() = default;
    gcstring(const char* text) : text_(text ? text : "") {}
    gcstring(std::string text) : text_(std::move(text)) {}
    const char* c_str() const { return text_.c_str(); }
    operator const char*() const { return text_.c_str(); }
    bool operator==(const gcstring& other) const { return text_ == other.text_; }
    bool operator==(const char* other) const { return text_ == (other ? other : ""); }
    bool operator!=(const gcstring& other) const { return !(*this == other); }
    bool operator!=(const char* other) const { return !(*this == other); }
    std::size_t size() const { return text_.size(); }

private:
    std::string text_;
};

// Base of every error the SDK raises. The description never holds a URI's user information
// (sarn/credentials.h): it is hidden when the exception is made.
class GenericException : public std::exception {
public:
    explicit GenericException(const char* description);
    const char* GetDescription() const noexcept;
    const char* what() const noexcept override;

private:
    std::string description_;
};

// Raised for misuse, e.g. reading through a node pointer that holds no node of that kind.
class LogicalErrorException : public GenericException {
public:
    using GenericException::GenericException;
};

// Raised when the device or its environment fails (no camera, open failure, bad settings).
class RuntimeException : public GenericException {
public:
    using GenericException::GenericException;
};

// Raised when the camera cannot be reached now, or was lost while grabbing: its device node
// or file is missing or busy, its server does not answer, its stream broke or ended, no frame
// came in time. Unlike the other errors, opening it again later may well succeed.
class UnavailableException : public RuntimeException {
public:
    using RuntimeException::RuntimeException;
};

}  // namespace GenICam

namespace GenApi {

using GenICam::gcstring;

class INode {
public:
    virtual ~INode() = default;
    // The node's name; fully qualified names carry the node map's prefix.
    virtual gcstring name(bool fullyQualified = false) const = 0;
    virtual gcstring description() const = 0;
};

// A node holding a floating-point value.
class IFloat : public virtual INode {
public:
    virtual double readValue(bool verify = false, bool ignoreCache = false) = 0;
};

using node_vector = std::vector<INode*>;

class INodeMap {
public:
    virtual ~INodeMap() = default;
    // Appends every node of the map, in the map's own order.
    virtual void listNodes(node_vector& nodes) const = 0;
    // The node of that name, or null.
    virtual INode* findNode(const gcstring& name) const = 0;
};

// A checked pointer to a float node. Dereferencing one that holds no float node raises
// LogicalErrorException "NULL pointer dereferenced".
class CFloatPtr {
public:
    CFloatPtr(INode* node = nullptr) : node_(dynamic_cast<IFloat*>(node)) {}
    bool isValid() const { return node_ != nullptr; }
    IFloat* operator->() const;

private:
    IFloat* node_;
};

}  // namespace GenApi

namespace Sarn {

using String_t = GenICam::gcstring;

// Must be called before and after any other use of the SDK.
void SarnInitialize();
void SarnTerminate(bool shutDownLogging = true);

class CDeviceInfo {
public:
    CDeviceInfo& SetDeviceClass(const String_t& deviceClass);
    const String_t& deviceClass() const { return deviceClass_; }

private:
    String_t deviceClass_;
};

// A device handle made by the transport-layer factory.
class ISarnDevice {
public:
    virtual ~ISarnDevice() = default;
};

class CTlFactory {
public:
    static CTlFactory& GetInstance();
    // Creates the first device that matches the info; raises RuntimeException when none does.
    ISarnDevice* createDevice(const CDeviceInfo& info);
    void destroyDevice(ISarnDevice* device);

private:
    CTlFactory() = default;
};

// Whether the camera object destroys its device when the camera object is deleted.
enum ECleanup { CleanupKeepDevice = 0, CleanupDestroyDevice = 1 };

// Which images wait to be retrieved while grabbing.
enum EGrabStrategy { StrategyEveryImage = 0, StrategyNewestImageOnly = 1 };

// Who drives the grab loop.
enum EGrabLoop { LoopRunByCamera = 0, LoopRunByCaller = 1 };

// What a retrieve does when its timeout passes.
enum ETimeoutHandling { TimeoutReturnFalse = 0, TimeoutRaiseError = 1 };

// Pixel formats (PFNC codes).
enum EPixelType : std::uint32_t {
    PixelType_Undefined = 0,
    PixelType_Mono8 = 0x01080001,
    PixelType_RGB8 = 0x02180014,
    PixelType_BGR8 = 0x02180015,
};

class GrabResultData;

// One grab result. Width and height are those of the delivered image; a failed grab keeps
// the size of the frame it lost.
class IGrabResult {
public:
    virtual ~IGrabResult() = default;
    virtual bool GrabSucceeded() const = 0;
    virtual std::uint32_t GetWidth() const = 0;
    virtual std::uint32_t GetHeight() const = 0;
    virtual EPixelType pixelType() const = 0;
    // The image in the sensor's native format, rows without gaps; null for a failed grab.
    virtual const void* pixels() const = 0;
    virtual std::size_t pixelBytes() const = 0;
    // Number of the frame since grabbing started, counting from 0. Frames that nobody
    // retrieved are counted too, so a gap shows how many were dropped.
    virtual std::uint64_t frameNumber() const = 0;
};

// Holds the result of the latest retrieve; empty until then.
class CGrabResultPtr {
public:
    CGrabResultPtr() = default;
    explicit CGrabResultPtr(std::shared_ptr<IGrabResult> result) : result_(std::move(result)) {}
    IGrabResult* operator->() const;
    bool isValid() const { return result_ != nullptr; }
    void release() { result_.reset(); }

private:
    friend class CImageFormatConverter;
    std::shared_ptr<IGrabResult> result_;
};

// An image owned by the caller; its buffer stays valid and unchanged until the next
// conversion into it, whatever becomes of the grab result and its camera.
//
// A conversion that changes nothing (a camera that delivers the format asked for) shares the
// grab result's pixels, which nobody changes, instead of copying them: reading through the
// const GetBuffer costs nothing. The writable GetBuffer gives the image its own copy first
// (once per conversion), so what the caller writes never reaches the grab result.
//
// A held picture in the other byte order (the emulated sensor's still picture or folder) is
// swapped into the image's own buffer; converting the same picture into the same image again
// (a still picture, frame after frame) finds it there and costs nothing, unless the writable
// GetBuffer was called since.
class CSarnImage {
public:
    void* GetBuffer();
    const void* GetBuffer() const;
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    EPixelType pixelType() const { return type_; }

private:
    friend class CImageFormatConverter;
    std::vector<unsigned char> data_;  // the image's own pixels, unless it shares them
    std::shared_ptr<const std::vector<unsigned char>> shared_;  // the pixels, when shared
    // Shared pixels that an own copy replaced: kept until the next conversion, since the
    // const GetBuffer may have handed them out.
    std::shared_ptr<const std::vector<unsigned char>> replaced_;
    // The held picture whose swapped pixels data_ holds, while nothing may have written them.
    // Weak, so that the image keeps no picture alive; compared by owner, so that a new
    // picture at a freed one's address is not taken for it.
    std::weak_ptr<const std::vector<unsigned char>> swappedFrom_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    EPixelType type_ = PixelType_Undefined;
};

class CImageFormatConverter {
public:
    void setOutputPixelFormat(EPixelType type) { output_ = type; }
    EPixelType outputPixelFormat() const { return output_; }
    // Converts a successful grab result into image; raises on a failed or empty result
    // and on a format it cannot make.
    void Convert(CSarnImage& image, const CGrabResultPtr& result);

private:
    EPixelType output_ = PixelType_RGB8;
};

class CameraImpl;

// The camera object of one device.
class CInstantCamera {
public:
    CInstantCamera(ISarnDevice* device, ECleanup cleanup = CleanupDestroyDevice);
    virtual ~CInstantCamera();
    CInstantCamera(const CInstantCamera&) = delete;
    CInstantCamera& operator=(const CInstantCamera&) = delete;

    void open();
    bool isOpen() const;
    // Closes the camera and ends grabbing; harmless on a closed camera.
    void close();
    // Destroys the device (closing it first); harmless when there is none.
    void destroyDevice();

    // The camera's node map; raises when the camera is not open.
    GenApi::INodeMap& nodeMap();

    void beginGrabbing(EGrabStrategy strategy, EGrabLoop loop);
    void endGrabbing();
    bool isGrabbing() const;

    // Waits up to timeoutMs for the next result. True with a result; false on timeout
    // (with TimeoutReturnFalse) and, at once, when not grabbing.
    bool fetchResult(unsigned int timeoutMs, CGrabResultPtr& result,
                     ETimeoutHandling timeoutHandling = TimeoutRaiseError);

private:
    std::unique_ptr<CameraImpl> impl_;
};

}  // namespace Sarn
