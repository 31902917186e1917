/*
 * Keeps the choice between plain and wide kernels in one process-wide atomic flag, set from the
 * processor's features and the environment and replaceable later.
 */
#include "codec/kernels.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

bool processor_has_wide_kernels()
{
#if defined(OCULET_WIDE_KERNELS)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
#else
    return false;
#endif
}

std::atomic<bool>& wide_choice()
{
    // The lambda runs only on the first call, so later changes to the environment variable have no
    // effect.
    static std::atomic<bool> wide{[] {
        const char* setting = std::getenv("OCULET_CODEC_KERNELS");
        return wide_kernels_available() && !(setting && std::strcmp(setting, "plain") == 0);
    }()};
    return wide;
}

}  // namespace

bool wide_kernels_available()
{
    static const bool available = processor_has_wide_kernels();
    return available;
}

bool wide_kernels_in_use() { return wide_choice().load(std::memory_order_relaxed); }

void force_plain_kernels(bool plain)
{
    // Passing false where the wide kernels are unavailable still stores false.
    wide_choice().store(!plain && wide_kernels_available(), std::memory_order_relaxed);
}
