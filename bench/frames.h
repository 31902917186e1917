#pragma once
// The benchmark's input frames: natural photographs laid out as a mosaic, and the emulated
// camera's test pattern.

#include <string>
#include <vector>

// An RGB8 frame, rows without gaps (the camera's layout).
struct BenchFrame {
    std::string source;  // "natural" or "pattern"
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;  // width * height * 3 bytes
};

// A decoded photograph, RGB8.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
};

// Every PNG file in folder, in name order. Empty when the folder is missing or holds no
// readable PNG; why then says which.
std::vector<Picture> load_pictures(const std::string& folder, std::string* why);

// A width x height mosaic of the pictures at their own scale (never resized): shelves as high
// as the lowest picture, each filled left to right with vertically centre-cropped pictures
// taken in turn, each shelf starting one picture further on; the last tile of a shelf and the
// last shelf are cut at the frame's edge. pictures must not be empty.
BenchFrame make_natural_frame(const std::vector<Picture>& pictures, int width, int height);

// The first frame of the emulated camera's test pattern at width x height, as the camera
// delivers it in RGB8. False with why when the generator gives no such frame.
bool make_pattern_frame(int width, int height, BenchFrame* frame, std::string* why);
