#pragma once
// Helpers for the oculet-frame tests: running the built tool, small pictures made in code, the
// in-process pipeline as the oracle, and folder snapshots for "leaves nothing behind".

#include "tests/support/pipeline_run.h"

#include <map>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

struct ToolResult {
    int status = -1;  // exit status; -1 when the tool crashed or did not finish
    std::string out;
    std::string err;
};

// Runs the tool with args in the current folder and waits for it.
ToolResult run_tool(const std::vector<std::string>& args);

// A picture with detail in every plane: row y, column x.
Bytes pattern_rgb(int width, int height);

// Writes an RGB8 picture with Qt's writer in the format of the path's ending (png, ppm).
void save_picture(const std::string& path, const Bytes& rgb, int width, int height);

// A PNG file's bytes with a colour-profile chunk whose profile is too short to be one: libpng
// reads the picture and warns about the profile.
Bytes with_bad_colour_profile(const Bytes& png);

// An RGB8 picture read back; empty when the file is no picture.
Bytes load_picture_rgb(const std::string& path, int* width, int* height);

Bytes read_bytes(const std::string& path);
void write_bytes(const std::string& path, const Bytes& bytes);

// What the program's own pipeline makes of rgb: the frame it writes, the record it prints and
// the reconstruction it shows (its frame file goes to a temporary name).
PipelineRun run_pipeline(const Bytes& rgb, int width, int height, double exposure = 10000);

// The record with every stage timing replaced by <TIME>.
std::string timings_masked(const std::string& record);

// Every file below the current folder with its content.
std::map<std::string, Bytes> folder_snapshot();

// The folder shared by the team (golden outputs, natural images), or "" when absent.
std::string shared_folder();
