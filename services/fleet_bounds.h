#pragma once
// What a fleet's cluster and hub keep at most, in one place: the boards make the cluster's
// stream of latest frames (OCULET_FRAMES) no larger than the hub will hold, and the hub's
// defaults are these.

#include <cstddef>

// Cameras a hub serves; beyond them the camera quiet the longest makes room for a newcomer.
constexpr std::size_t kFleetMaxCameras = 1024;
// Bytes of compressed frames a hub holds for all its cameras together (--max-frame-memory).
constexpr std::size_t kFleetFrameBytes = std::size_t(256) << 20;
// The largest picture a hub takes from the bus (--max-frame-size): 4K UHD.
constexpr int kFleetMaxFrameWidth = 3840;
constexpr int kFleetMaxFrameHeight = 2160;
