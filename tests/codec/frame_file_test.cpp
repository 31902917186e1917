// The frame file: written whole, cut to the new length, read back whole; missing and
// unwritable paths.
#include "codec/frame_file.h"

#include "codec/compressed_frame.h"
#include "tests/codec/entropy_test_support.h"
#include "tests/support/open_files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace {

Bytes file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// loadFileHuffman into a vector; checks the buffer's promised spare room by touching it.
std::optional<Bytes> load(const std::string& path)
{
    unsigned long count = 0xDEAD;
    unsigned char* buffer = loadFileHuffman(path.c_str(), &count);
    if (!buffer)
        return std::nullopt;
    buffer[count] = 0;
    buffer[count + 1] = 0;
    Bytes bytes(buffer, buffer + count);
    free(buffer);
    return bytes;
}

}  // namespace

TEST(FrameFile, WritesAndReadsBackBuffersOfEverySize)
{
    ScopedWorkDir dir;
    std::mt19937_64 rng(41);
    // Sizes around the doubling steps of the read buffer, and a large one.
    for (std::size_t size : {0, 1, 13, 14, 15, 30, 31, 100, 4096, 70000, 3000000}) {
        Bytes bytes(size);
        for (auto& b : bytes)
            b = static_cast<unsigned char>(rng());
        const std::string path = dir.file("frame.bin");
        ASSERT_TRUE(write_frame_file(path.c_str(), bytes.data(), bytes.size())) << size;
        EXPECT_EQ(file_bytes(path), bytes) << size;
        EXPECT_EQ(load(path), bytes) << size;
    }
}

TEST(FrameFile, ALongerOldFileIsCutToTheNewBytes)
{
    ScopedWorkDir dir;
    const std::string path = dir.file("frame.bin");
    const Bytes longer(5000, 0xEE);
    saveFileHuffman(path.c_str(), const_cast<unsigned char*>(longer.data()), longer.size());
    Bytes shorter = {1, 2, 3};
    saveFileHuffman(path.c_str(), shorter.data(), shorter.size());
    EXPECT_EQ(file_bytes(path), shorter);
    saveFileHuffman(path.c_str(), nullptr, 0);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(load(path), Bytes{});
}

TEST(FrameFile, CompressedFrameSurvivesTheFile)
{
    ScopedWorkDir dir;
    std::mt19937_64 rng(43);
    const Bytes input = skewed_bytes(rng, 50000);
    Bytes frame = compress_own(input);
    const std::string path = dir.file("frame.kwf2");
    saveFileHuffman(path.c_str(), frame.data(), frame.size());
    const auto back = load(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, frame);
    EXPECT_EQ(decode_with(huffman_decompress, *back), input);
}

TEST(FrameFile, MissingOrUnreadablePathReadsAsEmpty)
{
    ScopedWorkDir dir;
    for (const std::string& path :
         {dir.file("no-such-file"), dir.file("no-dir/frame.bin"), dir.path()}) {
        unsigned long count = 99;
        unsigned char* buffer = loadFileHuffman(path.c_str(), &count);
        ASSERT_NE(buffer, nullptr) << path;
        EXPECT_EQ(count, 0u) << path;
        buffer[0] = buffer[1] = 0;  // an empty buffer still has its two spare bytes
        free(buffer);
    }
}

TEST(FrameFile, CheckedWriterReportsAPathItCannotWrite)
{
    ScopedWorkDir dir;
    const Bytes bytes = {9, 8, 7};
    EXPECT_FALSE(
        write_frame_file(dir.file("no-dir/frame.bin").c_str(), bytes.data(), bytes.size()));
    EXPECT_FALSE(write_frame_file(dir.path().c_str(), bytes.data(), bytes.size()));
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_FALSE(write_frame_file("/dev/full", bytes.data(), bytes.size()));
    }
    // The unchecked writer fails just as quietly and leaves nothing behind.
    saveFileHuffman(dir.file("no-dir/frame.bin").c_str(), const_cast<unsigned char*>(bytes.data()),
                    bytes.size());
    EXPECT_FALSE(std::filesystem::exists(dir.file("no-dir")));
}

TEST(FrameFile, AReaderNeverSeesAPartOfAFileBeingReplaced)
{
    // Two frames of different sizes written in turn while another thread reads the name in a
    // loop: every read is one of them, whole. Rewriting the file in place fails this within a
    // few hundred reads.
    ScopedWorkDir dir;
    const std::string path = dir.file("frame.kwf2");
    std::mt19937_64 rng(47);
    Bytes frames[2] = {Bytes(900000), Bytes(600000)};
    for (Bytes& frame : frames)
        for (auto& b : frame)
            b = static_cast<unsigned char>(rng());
    ASSERT_TRUE(write_frame_file(path.c_str(), frames[0].data(), frames[0].size()));

    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 1; i <= 400; ++i)
            if (!write_frame_file(path.c_str(), frames[i % 2].data(), frames[i % 2].size()))
                break;
        writing = false;
    });
    int reads = 0, torn = 0;
    while (writing || reads < 100) {
        const auto back = load(path);
        ++reads;
        if (!back || (*back != frames[0] && *back != frames[1]))
            ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(load(path), frames[0]);  // the last write, number 400
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(FrameFile, AFailedWriteLeavesThePreviousFileWhole)
{
    ScopedWorkDir dir;
    const std::string path = dir.file("frame.kwf2");
    const Bytes old = {1, 2, 3, 4};
    ASSERT_TRUE(write_frame_file(path.c_str(), old.data(), old.size()));
    // The temporary name is taken by a folder, so the new file cannot be made.
    ASSERT_TRUE(std::filesystem::create_directory(path + ".tmp"));
    const Bytes next(5000, 7);
    errno = 0;
    EXPECT_FALSE(write_frame_file(path.c_str(), next.data(), next.size()));
    EXPECT_NE(errno, 0);
    EXPECT_EQ(file_bytes(path), old);
}

// The file a write replaces stays open, for its storage to be let go later, only while its
// holder keeps it: a holder that never let go would keep every replaced frame on the disk.
TEST(FrameFile, TheReplacedFileIsHeldUntilItsHolderLetsGo)
{
    ScopedWorkDir dir;
    const std::string path = std::filesystem::canonical(dir.path()).string() + "/frame.kwf2";
    const Bytes first = {1, 2, 3}, second(70000, 9), third = {4, 5};

    {
        // The first write replaces nothing.
        ReplacedFile replaced;
        ASSERT_TRUE(write_frame_file(path.c_str(), first.data(), first.size(), &replaced));
        EXPECT_EQ(descriptors_of_replaced_file(path), 0);
    }
    {
        ReplacedFile replaced;
        ASSERT_TRUE(write_frame_file(path.c_str(), second.data(), second.size(), &replaced));
        EXPECT_EQ(file_bytes(path), second);
        EXPECT_EQ(descriptors_of_replaced_file(path), 1);
        replaced.release();
        EXPECT_EQ(descriptors_of_replaced_file(path), 0);
    }
    {
        ReplacedFile replaced;
        ASSERT_TRUE(write_frame_file(path.c_str(), third.data(), third.size(), &replaced));
        EXPECT_EQ(descriptors_of_replaced_file(path), 1);
    }
    EXPECT_EQ(descriptors_of_replaced_file(path), 0) << "the holder's end lets it go too";
    EXPECT_EQ(file_bytes(path), third);

    // Without a holder the rename lets it go at once.
    ASSERT_TRUE(write_frame_file(path.c_str(), first.data(), first.size()));
    EXPECT_EQ(descriptors_of_replaced_file(path), 0);
    EXPECT_EQ(file_bytes(path), first);
}
