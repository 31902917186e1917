// Fuzz target: the frame file as another process may leave it. The input becomes the whole
// content of a file, which loadFileHuffman reads back and the decoder then takes as a
// compressed frame, as the program does with what it reads back.
//
// Checks: the loader returns exactly the file's bytes with two bytes of room behind them;
// write_frame_file and loadFileHuffman round-trip any content; the decompressed buffer ends
// with its uncounted zero byte; a container header is believed only when its streams fit.
#include "fuzz/fuzz_support.h"

#include "codec/compressed_frame.h"
#include "codec/container.h"
#include "codec/frame_decode.h"
#include "codec/frame_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char* const kScratchFiles[] = {"foreign.kwf2", "frame.kwf2"};
std::string folder;

void remove_scratch_folder()
{
    for (const char* name : kScratchFiles)
        std::remove((folder + "/" + name).c_str());
    rmdir(folder.c_str());
}

// A scratch folder of this process's own, made at the first use and removed at exit.
std::string scratch_path(const char* name)
{
    if (folder.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/oculet-fuzz-file-XXXXXX";
        if (!mkdtemp(&pattern[0])) {
            std::perror("fuzz_frame_file: mkdtemp");
            std::exit(1);
        }
        folder = pattern;
        std::atexit(remove_scratch_folder);
    }
    return folder + "/" + name;
}

// Reads path back and requires exactly `expected`.
unsigned char* load_exactly(const std::string& path, const uint8_t* expected, size_t size)
{
    unsigned long count = 0;
    unsigned char* loaded = loadFileHuffman(path.c_str(), &count);
    FUZZ_REQUIRE(loaded != nullptr);
    FUZZ_REQUIRE(count == size);
    FUZZ_REQUIRE(size == 0 || std::memcmp(loaded, expected, size) == 0);
    // The promised room past the content: the sanitizer catches a buffer that lacks it.
    loaded[count] = 0;
    loaded[count + 1] = 0;
    return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Another process's file, written with plain stdio.
    const std::string foreign = scratch_path(kScratchFiles[0]);
    if (FILE* file = std::fopen(foreign.c_str(), "wb")) {
        const bool whole = size == 0 || std::fwrite(data, 1, size, file) == size;
        if (std::fclose(file) != 0 || !whole)
            return 0;  // a full disk is not the loader's fault
    } else {
        return 0;
    }
    unsigned char* loaded = load_exactly(foreign, data, size);

    // The program's own writer over a longer file: cut to the new content.
    const std::string own = scratch_path(kScratchFiles[1]);
    static const unsigned char longer[4096] = {1};
    FUZZ_REQUIRE(write_frame_file(own.c_str(), longer, sizeof longer));
    FUZZ_REQUIRE(write_frame_file(own.c_str(), data, size));
    std::free(load_exactly(own, data, size));

    unsigned long decodedLength = 0;
    unsigned char* decoded = huffman_decompress(loaded, size, &decodedLength);
    FUZZ_REQUIRE(size >= COMPRESSED_HEADER_BYTES ||
                 decoded == nullptr);  // shorter than the frame header
    if (decoded) {
        FUZZ_REQUIRE(decoded[decodedLength] == 0);
        unsigned long y = 0, cb = 0, cr = 0;
        if (read_container_streams(decoded, decodedLength, &y, &cb, &cr))
            FUZZ_REQUIRE(CONTAINER_HEADER_BYTES + y + cb + cr <= decodedLength);
        std::free(decoded);
    }
    std::free(loaded);
    return 0;
}
