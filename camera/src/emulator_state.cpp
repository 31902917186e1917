/*
 * Keeps the emulator's settings, fault counters, call log and initialisation depth in one
 * process-wide object behind one mutex. The controls write through update, while the SDK's side
 * reads copies through read and uses up counters through takeOne. Only the recording flag is also
 * read without the lock, which keeps logging cheap while it is off.
 */
#include "emulator_state.h"

#include <sarn/emulator_control.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace Sarn::detail {
namespace {

struct State {
    std::mutex mutex;
    std::atomic<bool> recording{false};  // read without the mutex on every call
    std::vector<std::string> calls;
    int initialiseDepth = 0;
    DeviceSettings device;
    bool failOpen = false;
    bool removeExposure = false;
    int failedGrabs = 0;       // results still to report a failed grab
    int stalls = 0;            // retrieves still to deliver nothing
    int timeoutOverride = -1;  // milliseconds; negative: the caller's timeout holds
};

State& state()
{
    static State instance;
    return instance;
}

// The change runs with the mutex held, and the mutex is not recursive: a change that called
// update, read or logCall could deadlock.
template <typename Change>
void update(Change change)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    change(s);
}

// Returns a copy made under the lock, so the caller's value stays as it was when the state changes
// later.
template <typename T>
T read(T State::*field)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.*field;
}

// Test and decrement share one lock, so two threads cannot take the same unit. With a counter of
// 2, three calls give true, true, false.
bool takeOne(int State::*counter)
{
    bool taken = false;
    update([&](State& s) {
        taken = s.*counter > 0;
        if (taken)
            --(s.*counter);
    });
    return taken;
}

}  // namespace

void logCall(const char* call)
{
    if (!state().recording.load(std::memory_order_relaxed))
        return;
    update([&](State& s) {
        // Checked again under the lock, since recording may have been switched off after the first
        // look; no call is then added to the log.
        if (s.recording.load(std::memory_order_relaxed))
            s.calls.emplace_back(call);
    });
}

void changeInitialiseDepth(int delta)
{
    update([&](State& s) { s.initialiseDepth = std::max(0, s.initialiseDepth + delta); });
}

int currentInitialiseDepth() { return read(&State::initialiseDepth); }
DeviceSettings deviceSettings() { return read(&State::device); }
bool failOpenSet() { return read(&State::failOpen); }
bool exposureNodeRemoved() { return read(&State::removeExposure); }
bool takeFailedGrab() { return takeOne(&State::failedGrabs); }
bool takeStall() { return takeOne(&State::stalls); }
int retrieveTimeoutOverride() { return read(&State::timeoutOverride); }

}  // namespace Sarn::detail

namespace Sarn::Emulator {

using detail::State;
using detail::update;

// Leaves the initialisation depth alone, so a reset between SarnInitialize and SarnTerminate does
// not upset their count.
void reset()
{
    update([](State& s) {
        s.recording = false;
        s.calls.clear();
        s.device = detail::DeviceSettings();
        s.failOpen = false;
        s.removeExposure = false;
        s.failedGrabs = 0;
        s.stalls = 0;
        s.timeoutOverride = -1;
    });
}

void setSource(const std::string& source)
{
    update([&](State& s) { s.device.source = source; });
}

void setFrameRate(double fps)
{
    update([&](State& s) { s.device.frameRate = fps; });
}

void substituteV4l2Source(const std::string& description)
{
    update([&](State& s) {
        // Empty text removes the substitute, unlike setSource, which stores an empty string as an
        // override.
        if (description.empty())
            s.device.v4l2StandIn.reset();
        else
            s.device.v4l2StandIn = description;
    });
}

void failDeviceCreation(bool fail)
{
    update([&](State& s) { s.device.failCreation = fail; });
}

void failOpen(bool fail)
{
    update([&](State& s) { s.failOpen = fail; });
}

void removeExposureNode(bool remove)
{
    update([&](State& s) { s.removeExposure = remove; });
}

void failNextGrabs(int count)
{
    update([&](State& s) { s.failedGrabs = std::max(0, count); });
}

void stallNextRetrieves(int count)
{
    update([&](State& s) { s.stalls = std::max(0, count); });
}

void overrideRetrieveTimeout(int milliseconds)
{
    // Every negative value is stored as -1, meaning no override; 0 is kept as a real timeout.
    update([&](State& s) { s.timeoutOverride = std::max(-1, milliseconds); });
}

void recordCalls(bool on)
{
    update([&](State& s) { s.recording = on; });
}

std::vector<std::string> calls() { return detail::read(&State::calls); }

void clearCalls()
{
    update([](State& s) { s.calls.clear(); });
}

int initialiseDepth() { return detail::currentInitialiseDepth(); }

}  // namespace Sarn::Emulator
