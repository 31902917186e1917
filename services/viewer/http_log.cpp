/*
 * Keeps one rate limiter per kind, created when that kind is first reported.
 */
#include "services/viewer/http_log.h"

void HttpLog::report(const std::string& kind, const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.try_emplace(kind, std::chrono::milliseconds(intervalMs_)).first->second.report(line);
}
