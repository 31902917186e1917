#pragma once
// Helpers shared by the fuzz targets and their seed-corpus maker.

#include <cstddef>
#include <iostream>

// A size byte of the targets that take an even picture size: 2 * (1 + byte % 64), so 2..128.
// Larger planes only repeat the same tile decoding and slow the search down.
inline int even_size_from(unsigned char byte) { return 2 * (1 + byte % 64); }

// The byte that even_size_from maps to an even size of 2..128.
inline unsigned char even_size_byte(int size) { return static_cast<unsigned char>(size / 2 - 1); }

// Stops the run with the input that broke a contract (libFuzzer saves it as a crash).
#define FUZZ_REQUIRE(condition)                                                                    \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::cerr << __FILE__ << ":" << __LINE__ << ": broken: " #condition "\n";              \
            __builtin_trap();                                                                      \
        }                                                                                          \
    } while (0)
