// Writes the unrolled forward DCT kernel, codec/dct_forward.cpp, or with --x4 or --x8 its
// four- or eight-tile twin, codec/dct_forward_x4.cpp or codec/dct_forward_x8.cpp, from the rules
// in forward_dct_rules.cpp.
// Usage: gen_forward_dct [--x4 | --x8] [OUTPUT]; without OUTPUT it writes to stdout.

#include "tools/forward_dct_rules.h"

#include <cstring>
#include <fstream>
#include <iostream>

int main(int argc, char** argv)
{
    auto writer = forward_dct_rules::write_kernel;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--x4") == 0)
        writer = forward_dct_rules::write_kernel_x4;
    else if (argc > 1 && std::strcmp(argv[1], "--x8") == 0)
        writer = forward_dct_rules::write_kernel_x8;
    if (writer != forward_dct_rules::write_kernel)
        first = 2;
    if (argc > first + 1) {
        std::cerr << "usage: gen_forward_dct [--x4 | --x8] [OUTPUT]\n";
        return 2;
    }
    const forward_dct_rules::Plan plan = forward_dct_rules::make_plan();
    auto write = [&plan, writer](std::ostream& out) { writer(out, plan); };
    if (argc == first) {
        write(std::cout);
        return std::cout ? 0 : 1;
    }
    std::ofstream out(argv[first], std::ios::binary);
    write(out);
    out.close();
    if (!out) {
        std::cerr << "gen_forward_dct: cannot write " << argv[first] << "\n";
        return 1;
    }
    return 0;
}
