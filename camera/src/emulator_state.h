#pragma once
// Process-wide state of the emulator: the test controls' settings and fault counters, the
// call log and the initialisation depth. Every function here is safe to call from any thread.

#include <optional>
#include <string>

namespace Sarn::detail {

// Appends "Class::operation" to the call log while it records; otherwise costs one atomic read.
void logCall(const char* call);

// Adds one to the initialisation depth (delta +1) or takes one away (delta -1, never below 0).
void changeInitialiseDepth(int delta);
int currentInitialiseDepth();

// What device creation needs to know, read at the moment of creation.
struct DeviceSettings {
    std::optional<std::string> source;  // setSource override; none: use SARN_CAMERA
    std::optional<double> frameRate;    // setFrameRate override; none: use SARN_CAMERA_FPS
    bool failCreation = false;
    std::optional<std::string> v4l2StandIn;  // substituteV4l2Source: runs in place of v4l2src
};
DeviceSettings deviceSettings();

bool failOpenSet();
bool exposureNodeRemoved();

// Each takes one from its counter when it is above zero and says whether it did.
bool takeFailedGrab();
bool takeStall();

// The replacement retrieve timeout in milliseconds; negative when there is none.
int retrieveTimeoutOverride();

}  // namespace Sarn::detail
