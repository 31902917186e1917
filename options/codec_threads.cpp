#include "options/codec_threads.h"

#include <algorithm>
#include <cstdlib>

#include <unistd.h>

namespace {

bool parse_threads(const char* text, int* threads)
{
    if (!text || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*end != '\0' || n < 1 || n > MAX_CODEC_THREADS)
        return false;
    *threads = static_cast<int>(n);
    return true;
}

}  // namespace

int default_codec_threads()
{
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1 : static_cast<int>(std::min(online, 8L));
}

bool choose_codec_threads(const char* option, int* threads, std::string* why)
{
    const char* environment = std::getenv("OCULET_THREADS");
    const char* text = option ? option : environment;
    if (!text) {
        *threads = default_codec_threads();
        return true;
    }
    if (parse_threads(text, threads))
        return true;
    *why = std::string(option ? "--threads" : "OCULET_THREADS") +
           " wants a whole number from 1 to " + std::to_string(MAX_CODEC_THREADS) + ", not '" +
           text + "'";
    return false;
}
