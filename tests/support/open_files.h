#pragma once
// What this process holds open, from /proc/self/fd.

#include <string>

// Descriptors of this process that refer to a file that was named path (an absolute path) and
// has lost that name since (renamed over or removed) while the descriptor kept it.
int descriptors_of_replaced_file(const std::string& path);
