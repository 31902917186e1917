#pragma once
// Test controls of the emulated "TavrinZeda" camera. Only the project's tests include this;
// the program never does. All settings are process-wide and stay until reset().

#include <string>
#include <vector>

namespace Sarn::Emulator {

// Back to the defaults: source and rate from the environment, no injected faults,
// empty call log.
void reset();

// Overrides SARN_CAMERA / SARN_CAMERA_FPS for devices created from now on.
void setSource(const std::string& source);
void setFrameRate(double fps);

// Fault injection.
void failDeviceCreation(bool fail);       // createDevice raises as if no camera were present
void failOpen(bool fail);                 // open raises
void removeExposureNode(bool remove);     // the node map has no "ExposureTime"
void failNextGrabs(int count);            // the next count results report a failed grab
void stallNextRetrieves(int count);       // the next count retrieves deliver nothing until their timeout
// Replaces the timeout that callers pass to fetchResult (milliseconds; negative: no override).
void overrideRetrieveTimeout(int milliseconds);

// Every SDK call the program made, in order, as "Class::operation" strings
// (e.g. "CInstantCamera::open"). SarnInitialize/SarnTerminate are logged too.
std::vector<std::string> calls();
void clearCalls();

// How many SarnInitialize calls are not yet matched by SarnTerminate.
int initialiseDepth();

} // namespace Sarn::Emulator
