#pragma once
// Small fixtures shared by the codec stage tests.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace codec_fixtures {

// The zig-zag path walked afresh, anti-diagonal d = u + v after anti-diagonal: along an even
// one u falls, along an odd one u rises. Entry k = natural index 8u + v of position k.
inline std::vector<int> zigzag_walk()
{
    std::vector<int> order;
    for (int d = 0; d < 15; ++d) {
        const int low = d < 8 ? 0 : d - 7, high = d < 8 ? d : 7;
        for (int i = low; i <= high; ++i) {
            const int u = d % 2 == 0 ? high - (i - low) : i;
            order.push_back(8 * u + (d - u));
        }
    }
    return order;
}

// The folder of golden outputs, or "" when it is not on this machine.
inline std::string golden_dir()
{
    const char* override_dir = std::getenv("OCULET_GOLDEN_DIR");
    const std::string dir =
        override_dir ? override_dir : std::string(OCULET_SOURCE_DIR) + "/../shared/golden";
    return std::ifstream(dir + "/README.md") ? dir : std::string();
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline std::vector<std::string> file_lines(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return lines_of(text.str());
}

// The golden record's synthetic 48 x 32 frame: pixel (row y, column x) has
// R = (3x + y) mod 256, G = (x * y) mod 256, B = (255 - 4y + x) mod 256.
inline std::vector<unsigned char> formula_frame(int width, int height)
{
    std::vector<unsigned char> rgb(3 * width * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgb[3 * (y * width + x)];
            p[0] = static_cast<unsigned char>((3 * x + y) % 256);
            p[1] = static_cast<unsigned char>((x * y) % 256);
            p[2] = static_cast<unsigned char>(((255 - 4 * y + x) % 256 + 256) % 256);
        }
    return rgb;
}

// A busy frame: squares of 16 x 16 pixels alternate between noise (long coefficient streams)
// and ramps (sparse blocks). The noise is the same on every target.
inline std::vector<unsigned char> busy_frame(int width, int height)
{
    std::vector<unsigned char> rgb(3 * size_t(width) * size_t(height));
    unsigned state = 12345;
    for (size_t i = 0; i < rgb.size(); ++i) {
        state = state * 1103515245u + 12345u;
        const size_t x = i / 3 % width, y = i / 3 / width;
        rgb[i] = static_cast<unsigned char>((x / 16 + y / 16) % 2 ? state >> 24 : x + 2 * y);
    }
    return rgb;
}

}  // namespace codec_fixtures
