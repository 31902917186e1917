// Writes everything the frame pipeline hands out, for a fixed set of frames, so that two builds
// (the host's and a cross build run under an emulator) can be compared byte for byte.
//
// Usage: oculet_codec_outputs OUT_DIR [PPM_DIR]
// For each frame NAME it writes OUT_DIR/NAME.kwf2 (the published frame), NAME.rgb (the
// reconstruction, RGB8 rows without gaps) and NAME.record.txt (the console record with every
// stage time written as <TIME>, as in the golden records); OUT_DIR/frames.txt lists each frame
// with its size, outcome (the FrameOutcome value when not shown), cropped size and
// standard-error text. The frames are the fixtures below and every
// binary PPM (P6, maxval 255) in PPM_DIR, named after its file. The pipeline runs with the
// program's worker count: OCULET_THREADS, else the default; every count gives the same files.

#include "tests/codec/codec_fixtures.h"
#include "tests/support/pipeline_run.h"
#include "tests/support/temp_dir.h"

#include "codec/worker_pool.h"
#include "options/codec_threads.h"

#include <algorithm>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <limits.h>
#include <memory>
#include <regex>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct Frame {
    std::string name;
    int width, height;
    std::vector<unsigned char> rgb;
};

// Deterministic noise, the same on every target (no library generator whose sequence could
// differ between standard libraries).
std::vector<unsigned char> noise(int width, int height, std::uint32_t seed)
{
    std::vector<unsigned char> rgb(3 * size_t(width) * size_t(height));
    for (unsigned char& v : rgb) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<unsigned char>(seed >> 24);
    }
    return rgb;
}

// Smooth ramps, hard edges, a noisy patch and saturated stripes: sparse and dense blocks,
// large coefficients and the colour conversion's clamping all in one frame.
std::vector<unsigned char> scene(int width, int height)
{
    const std::vector<unsigned char> grain = noise(width, height, 7);
    std::vector<unsigned char> rgb(3 * size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgb[3 * (size_t(y) * width + x)];
            const size_t at = 3 * (size_t(y) * width + x);
            if (y < height / 3) {
                p[0] = static_cast<unsigned char>(255 * x / (width - 1));
                p[1] = static_cast<unsigned char>(255 * y / (height / 3));
                p[2] = static_cast<unsigned char>(((x / 16 + y / 16) % 2) * 255);
            } else if (y < 2 * height / 3 && x < width / 2) {
                std::copy(&grain[at], &grain[at] + 3, p);
            } else {
                const unsigned char v = (x + y) % 2 ? 255 : 0;
                p[0] = v;
                p[1] = static_cast<unsigned char>(255 - v);
                p[2] = x % 3 ? v : 128;
            }
        }
    return rgb;
}

std::vector<Frame> fixtures()
{
    std::vector<Frame> frames;
    frames.push_back({"formula_48x32", 48, 32, codec_fixtures::formula_frame(48, 32)});
    // Odd sizes are cropped to even; the border column and row must not reach the output.
    Frame odd{"formula_border_49x33", 49, 33, std::vector<unsigned char>(3 * 49 * 33)};
    const std::vector<unsigned char>& inner = frames[0].rgb;
    for (int y = 0; y < 33; ++y)
        for (int x = 0; x < 49; ++x)
            for (int c = 0; c < 3; ++c)
                odd.rgb[3 * (y * 49 + x) + c] = x < 48 && y < 32
                                                    ? inner[3 * (y * 48 + x) + c]
                                                    : static_cast<unsigned char>(77 + c);
    frames.push_back(odd);
    // Samples outside whole tiles.
    frames.push_back({"grey_20x12", 20, 12, std::vector<unsigned char>(3 * 20 * 12, 200)});
    frames.push_back({"noise_122x76", 122, 76, noise(122, 76, 1)});
    frames.push_back({"scene_640x480", 640, 480, scene(640, 480)});
    return frames;
}

// A binary PPM with maxval 255, or an exception saying what is wrong with it.
Frame readPpm(const std::string& path, const std::string& name)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    in >> magic >> width >> height >> maxval;
    if (!in || magic != "P6" || maxval != 255 || width <= 0 || height <= 0)
        throw std::runtime_error(path + ": not a binary PPM with maxval 255");
    in.get();  // the single white-space character before the samples
    Frame frame{name, width, height,
                std::vector<unsigned char>(3 * size_t(width) * size_t(height))};
    in.read(reinterpret_cast<char*>(frame.rgb.data()),
            static_cast<std::streamsize>(frame.rgb.size()));
    if (in.gcount() != static_cast<std::streamsize>(frame.rgb.size()))
        throw std::runtime_error(path + ": fewer samples than its size");
    return frame;
}

std::vector<Frame> ppmFrames(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string file = e->d_name;
            if (file.size() > 4 && file.compare(file.size() - 4, 4, ".ppm") == 0)
                names.push_back(file.substr(0, file.size() - 4));
        }
        closedir(d);
    } else {
        throw std::runtime_error("cannot read the folder " + dir);
    }
    std::sort(names.begin(), names.end());
    std::vector<Frame> frames;
    for (const std::string& name : names)
        frames.push_back(readPpm(dir + "/" + name + ".ppm", name));
    return frames;
}

void writeFile(const std::string& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: oculet_codec_outputs OUT_DIR [PPM_DIR]\n";
        return 2;
    }
    int threads = 0;
    std::string why;
    if (!choose_codec_threads(nullptr, &threads, &why)) {
        std::cerr << "oculet_codec_outputs: " << why << "\n";
        return 2;
    }
    const std::unique_ptr<WorkerPool> pool = make_worker_pool(threads);
    try {
        mkdir(argv[1], 0777);
        char out[PATH_MAX];
        if (!realpath(argv[1], out))
            throw std::runtime_error(std::string("cannot make the folder ") + argv[1]);
        std::vector<Frame> frames = fixtures();
        if (argc == 3)
            for (Frame& f : ppmFrames(argv[2]))
                frames.push_back(std::move(f));

        static const std::regex time("(seconds: )[^\n]*");
        std::string list;
        ScopedWorkDir work;  // the pipeline writes and reads back its frame file here
        for (const Frame& f : frames) {
            const PipelineRun r = run_pipeline_captured(f.rgb.data(), f.width, f.height,
                                                        "frame.kwf2", 10000, pool.get());
            const std::string base = std::string(out) + "/" + f.name;
            const std::string record = std::regex_replace(r.record, time, "$1<TIME>");
            writeFile(base + ".kwf2", r.published.data(), r.published.size());
            writeFile(base + ".rgb", r.reconstruction.data(), r.reconstruction.size());
            writeFile(base + ".record.txt", record.data(), record.size());
            list +=
                f.name + " " + std::to_string(f.width) + "x" + std::to_string(f.height) + " " +
                (r.outcome == FrameOutcome::Shown ? std::string("shown")
                                                  : "outcome " + std::to_string(int(r.outcome))) +
                " " + std::to_string(r.width) + "x" + std::to_string(r.height) +
                " errors: " + r.errors + "\n";
        }
        writeFile(std::string(out) + "/frames.txt", list.data(), list.size());
        std::cout << frames.size() << " frames written to " << out << " by " << threads
                  << (threads == 1 ? " thread\n" : " threads\n");
    } catch (const std::exception& e) {
        std::cerr << "oculet_codec_outputs: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
