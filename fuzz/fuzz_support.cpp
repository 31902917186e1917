// The start-up every fuzz target shares.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silence_console();
    return 0;
}
