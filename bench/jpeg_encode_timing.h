#pragma once
// What a JPEG picture of a frame costs the program (the MQTT snapshots, and any client that
// reads JPEG): the program's own encoder at its default quality, timed per frame.

#include "bench/frames.h"

#include <vector>

// Prints one line per frame: the median milliseconds of `count` encodes after one untimed
// encode, and the bytes.
void print_jpeg_encode_table(const std::vector<BenchFrame>& frames, int count);
