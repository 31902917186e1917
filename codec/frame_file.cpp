// The frame file, moved whole through file streams.
#include "codec/frame_file.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <system_error>

namespace {

bool write_in_place(const char* path, const unsigned char* bytes, unsigned long count)
{
    std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file.is_open())
        return false;
    if (count > 0)
        file.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    file.close();
    return !file.fail();
}

}  // namespace

bool write_frame_file(const char* path, const unsigned char* bytes, unsigned long count,
                      ReplacedFile* replaced)
{
    // Anything but a plain file (a device, a pipe, a link) is written through as it is:
    // renaming over it would replace it.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return write_in_place(path, bytes, count);

    // Closing the stream hands the bytes to the system before the rename, so the name always
    // refers to one whole file. No sync to the disk: the next frame rewrites the file anyway.
    const std::string temporary = std::string(path) + ".tmp";
    if (!write_in_place(temporary.c_str(), bytes, count)) {
        const int why = errno;
        std::filesystem::remove(temporary, error);
        errno = why;
        return false;
    }
    if (replaced && std::filesystem::is_regular_file(status))
        replaced->file_.open(path, std::ios::in | std::ios::binary);
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        errno = error.value();
        return false;
    }
    return true;
}

void saveFileHuffman(const char* path, unsigned char* bytes, unsigned long count)
{
    (void)write_frame_file(path, bytes, count);
}

namespace {

// Doubles *capacity until it is at least needed and moves the buffer there; false when the
// allocation fails (the buffer is then unchanged).
bool reserve(unsigned char** buffer, unsigned long* capacity, unsigned long needed)
{
    unsigned long larger = *capacity;
    while (larger < needed) {
        if (larger > ~0UL / 2)
            return false;
        larger *= 2;
    }
    if (larger == *capacity)
        return true;
    void* moved = realloc(*buffer, larger);
    if (!moved)
        return false;
    *buffer = static_cast<unsigned char*>(moved);
    *capacity = larger;
    return true;
}

unsigned char* load(const char* path, unsigned long* count)
{
    // Opened first: the stream's own buffer is the one allocation that may throw, and nothing
    // is held yet when it does.
    std::ifstream file(path, std::ios::in | std::ios::binary);
    unsigned long capacity = 16;
    unsigned char* buffer = static_cast<unsigned char*>(malloc(capacity));
    if (!buffer)
        return nullptr;
    unsigned long length = 0;

    if (file.is_open()) {
        // The size is only a hint for the first allocation, ignored when it cannot be met
        // (a folder reports an absurd size): the file may change while it is read, and the
        // loop below reads until the stream ends whatever the size said.
        file.seekg(0, std::ios::end);
        const std::streamoff size = file.tellg();
        file.clear();
        file.seekg(0, std::ios::beg);
        file.clear();
        if (size > 0)
            (void)reserve(&buffer, &capacity, static_cast<unsigned long>(size) + 2);

        // Two bytes are always kept free past the content.
        while (file) {
            if (capacity - length < 3) {
                if (file.peek() == std::ifstream::traits_type::eof())
                    break;
                if (!reserve(&buffer, &capacity, length + 3)) {
                    free(buffer);
                    return nullptr;
                }
            }
            const unsigned long room = capacity - length - 2;
            file.read(reinterpret_cast<char*>(buffer + length), static_cast<std::streamsize>(room));
            length += static_cast<unsigned long>(file.gcount());
        }
    }

    *count = length;
    return buffer;
}

}  // namespace

unsigned char* loadFileHuffman(const char* path, unsigned long* count)
{
    try {
        return load(path, count);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
