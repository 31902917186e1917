#pragma once
// The codec's thread setting as the program and oculet-frame take it: the --threads option,
// else the environment variable OCULET_THREADS, else the online cores (at most 8). The codec
// itself reads no option or environment variable: it takes the pool made from this setting
// (make_worker_pool, codec/worker_pool.h).

#include <string>

// Highest accepted thread count.
constexpr int MAX_CODEC_THREADS = 64;

// The default thread count: the online cores, at most 8.
int default_codec_threads();

// The thread count from an option's value (null when the option was not given), else from the
// environment variable OCULET_THREADS, else the default. A value must be a whole number from 1
// to MAX_CODEC_THREADS; otherwise returns false with why saying which value is wrong and where
// it came from.
bool choose_codec_threads(const char* option, int* threads, std::string* why);
