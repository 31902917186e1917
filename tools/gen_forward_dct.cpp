// Writes the unrolled forward DCT kernel, codec/dct_forward.cpp, from the rules in
// forward_dct_rules.cpp. Usage: gen_forward_dct [OUTPUT]; without OUTPUT it writes to stdout.

#include "forward_dct_rules.h"

#include <fstream>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc > 2) {
        std::cerr << "usage: gen_forward_dct [OUTPUT]\n";
        return 2;
    }
    const forward_dct_rules::Plan plan = forward_dct_rules::make_plan();
    if (argc == 1) {
        forward_dct_rules::write_kernel(std::cout, plan);
        return std::cout ? 0 : 1;
    }
    std::ofstream out(argv[1], std::ios::binary);
    forward_dct_rules::write_kernel(out, plan);
    out.close();
    if (!out) {
        std::cerr << "gen_forward_dct: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
