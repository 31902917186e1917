#include "tests/support/open_files.h"

#include <filesystem>
#include <system_error>

int descriptors_of_replaced_file(const std::string& path)
{
    // The system shows such a descriptor's target as the old name with " (deleted)" added.
    const std::string replaced = path + " (deleted)";
    int count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        std::error_code unreadable;  // the folder's own descriptor is gone by now
        if (std::filesystem::read_symlink(it->path(), unreadable).string() == replaced)
            ++count;
    }
    return count;
}
