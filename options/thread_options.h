#pragma once
// The codec's thread setting as an option (--threads, else OCULET_THREADS, else the online
// cores), for the programs that run the codec.

#include "options/option_parser.h"

struct ThreadOptions {
    int threads = 1;  // --threads N, else OCULET_THREADS, else the online cores (at most 8)
};

OptionList<ThreadOptions> threadOptionList();
