#pragma once
// Test controls of the emulated "TavrinZeda" camera. Only the project's tests include this;
// the program never does. All settings are process-wide and stay until reset().

#include <cstdint>
#include <string>
#include <vector>

namespace Sarn::Emulator {

// Back to the defaults: source and rate from the environment, no injected faults, the call
// log empty and not recording. The initialisation depth is left as it is.
void reset();

// Overrides SARN_CAMERA / SARN_CAMERA_FPS for devices created from now on. The values are
// checked when a device is created, like the environment's: a bad one makes createDevice
// raise. The source "none" means no camera is present; an empty source is "pattern".
void setSource(const std::string& source);
void setFrameRate(double fps);

// Devices made from now on that name a V4L2 device run this GStreamer source description in
// place of v4l2src and open no device node (so no controls, and an exposure of 0); the size
// and rate after the path, the JPEG-or-raw caps and the decoding stay as for a camera. An
// empty description goes back to v4l2src. There being no camera on the test machines, this
// drives the V4L2 path with a test source.
void substituteV4l2Source(const std::string& description);

// Fault injection.
void failDeviceCreation(bool fail);    // createDevice raises as if no camera were present
void failOpen(bool fail);              // open raises
void removeExposureNode(bool remove);  // the node map made at the next open has no "ExposureTime"
void failNextGrabs(int count);         // the next count results report a failed grab
void stallNextRetrieves(int count);  // the next count retrieves deliver nothing until their timeout
// Replaces the timeout that callers pass to fetchResult (milliseconds; negative: no override).
void overrideRetrieveTimeout(int milliseconds);

// The call log. It records only while a test has asked for it (off by default, and after
// reset()), for emulated and live cameras alike: a program that runs for months must not keep
// a string for each of its calls. Turning it off keeps what was recorded.
void recordCalls(bool on);

// Every SDK call the program made while recording, in order, as "Class::operation" strings.
// Each public
// operation that is not defined inline in sarn.h logs itself once when called; the SDK's
// own inner use of its operations is not logged. The strings:
//   SarnInitialize, SarnTerminate,
//   CDeviceInfo::SetDeviceClass,
//   CTlFactory::GetInstance, CTlFactory::createDevice, CTlFactory::destroyDevice,
//   CInstantCamera::CInstantCamera, CInstantCamera::~CInstantCamera, CInstantCamera::open,
//   CInstantCamera::isOpen, CInstantCamera::close, CInstantCamera::destroyDevice,
//   CInstantCamera::nodeMap, CInstantCamera::beginGrabbing, CInstantCamera::endGrabbing,
//   CInstantCamera::isGrabbing, CInstantCamera::fetchResult,
//   CGrabResultPtr::operator->, IGrabResult::GrabSucceeded, IGrabResult::GetWidth,
//   IGrabResult::GetHeight, IGrabResult::pixelType, IGrabResult::pixels,
//   IGrabResult::pixelBytes, IGrabResult::frameNumber,
//   INodeMap::listNodes, INodeMap::findNode, INode::name, INode::description,
//   CFloatPtr::operator->, IFloat::readValue,
//   CImageFormatConverter::Convert.
// Not logged: the inline members of sarn.h (gcstring, CFloatPtr's constructor and isValid,
// CGrabResultPtr's constructor, isValid and release, CSarnImage's accessors,
// CImageFormatConverter's pixel-format accessors) and the exception classes.
std::vector<std::string> calls();
void clearCalls();

// How many SarnInitialize calls are not yet matched by SarnTerminate (never below 0).
int initialiseDepth();

// Frame n of the source "pattern:WxH" as RGB8, rows without gaps: what CImageFormatConverter
// makes of that frame. Pixel (x, y), with integer division throughout:
//   colour bars, 3y < 2H:         bar b = 8x / W, in order white, yellow, cyan, green,
//                                 magenta, red, blue, black at level 191 (red on for b in
//                                 {0, 1, 4, 5}, green for b < 4, blue for even b);
//   grey ramp, 2H <= 3y < 2.5H:   R = G = B = 255x / (W - 1), or 0 when W = 1;
//   moving box, 6y >= 5H:         255 when (x - p) mod W < max(1, W / 16), else 32, where
//                                 p = (n mod W) * max(1, W / 64) mod W is the box's left
//                                 edge; the box wraps around the right edge.
// Empty when W or H is 0.
std::vector<unsigned char> patternImage(std::uint32_t width, std::uint32_t height,
                                        std::uint64_t frame);

}  // namespace Sarn::Emulator
