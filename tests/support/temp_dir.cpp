/*
 * Makes a uniquely named folder and moves the whole process into it, then undoes both in the
 * destructor. Objects that overlap must end in reverse order, since each returns to the folder it
 * found.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <vector>

ScopedWorkDir::ScopedWorkDir()
{
    previous_ = std::filesystem::current_path().string();
    std::string pattern = (std::filesystem::temp_directory_path() / "oculet-test-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        throw std::runtime_error("cannot make a temporary folder");
    path_ = name.data();
    std::filesystem::current_path(path_);
}

ScopedWorkDir::~ScopedWorkDir()
{
    // Errors are dropped because a destructor must not throw.
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    // Tests may have made the folder unwritable; give it back before removing it.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}
