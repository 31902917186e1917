// The worker pool, the thread-count setting, and each split stage against the whole-plane
// functions it replaces: the same bytes, planes and log for every pool.

#include "tests/codec/entropy_test_support.h"
#include "tests/support/temp_dir.h"

#include "codec/block_codec.h"
#include "codec/block_columns.h"
#include "codec/byte_counts.h"
#include "codec/colour.h"
#include "codec/compressed_frame.h"
#include "codec/container.h"
#include "codec/frame_decode.h"
#include "codec/frame_encode.h"
#include "codec/frame_report.h"
#include "codec/huffman.h"
#include "codec/tables.h"
#include "codec/worker_pool.h"
#include "options/codec_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kWorkerCounts[] = {2, 3, 7};

std::vector<int> luminance() { return {luminance_quant_table, luminance_quant_table + 64}; }

// A picture that gives long and short blocks: smooth areas, edges and noise, rows padded to
// stride bytes with bytes the codec must never read into its output.
Bytes make_rgb(int width, int height, long long stride, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes rgb(size_t(stride) * height, 0xEE);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                const int smooth = (x * (c + 1) + 2 * y) % 256;
                const int noisy = static_cast<int>(random() % 256);
                const bool busy = (x / 24 + y / 16) % 3 == 0;
                rgb[size_t(y) * stride + 3 * x + c] =
                    static_cast<unsigned char>(busy ? noisy : smooth);
            }
    return rgb;
}

// Sets the environment variable for the life of the object (unset when value is null).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    std::string old_;
};

TEST(WorkerPool, RunsEveryTaskOnceOverSeveralThreadsBatchAfterBatch)
{
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE(workers);
        WorkerPool pool(workers);
        EXPECT_EQ(pool.workers(), workers);
        // Many short batches: a thread that wakes late for one must not run tasks of the next.
        for (int batch = 0; batch < 300; ++batch) {
            const int count = batch % 40;
            std::vector<std::atomic<int>> calls(count);
            std::atomic<int> other{0};
            pool.run(count, [&](int k) {
                if (k < 0 || k >= count)
                    ++other;
                else
                    ++calls[k];
            });
            ASSERT_EQ(other.load(), 0);
            for (int k = 0; k < count; ++k)
                ASSERT_EQ(calls[k].load(), 1) << "batch " << batch << " task " << k;
        }
    }
}

TEST(WorkerPool, TasksRunOnMoreThanOneThread)
{
    WorkerPool pool(3);
    std::atomic<int> inside{0}, mostAtOnce{0};
    // Each task waits a little for the others, so that the threads overlap.
    pool.run(12, [&](int) {
        const int now = ++inside;
        int seen = mostAtOnce.load();
        while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --inside;
    });
    EXPECT_GE(mostAtOnce.load(), 2);
}

// A job aside runs on one of the threads while the caller goes on with batches (which the
// others run), and wait_aside returns only once it has returned. A pool destroyed with a job
// not yet waited for still runs it, once.
TEST(WorkerPool, AJobAsideRunsBesideTheBatchesAndIsWaitedFor)
{
    using Clock = std::chrono::steady_clock;
    const auto bounded = [](const std::function<bool()>& done) {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (!done() && Clock::now() < deadline)
            std::this_thread::yield();
        return done();
    };
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE(workers);
        WorkerPool pool(workers);
        for (int round = 0; round < 20; ++round) {
            std::atomic<bool> started{false}, returned{false};
            std::atomic<int> batchesDone{0};
            std::thread::id jobThread;
            bool sawTheBatches = false;
            pool.start_aside([&] {
                jobThread = std::this_thread::get_id();
                started = true;
                sawTheBatches = bounded([&] { return batchesDone == 3; });
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                returned = true;
            });
            // Until the job has started only a thread can have taken it.
            ASSERT_TRUE(bounded([&] { return started.load(); }));
            for (int batch = 0; batch < 3; ++batch) {
                std::vector<std::atomic<int>> calls(16);
                pool.run(16, [&](int k) { ++calls[k]; });
                for (int k = 0; k < 16; ++k)
                    ASSERT_EQ(calls[k].load(), 1);
                ++batchesDone;
            }
            pool.wait_aside();
            ASSERT_TRUE(returned.load()) << "wait_aside returned before the job";
            ASSERT_TRUE(sawTheBatches) << "the batches waited for the job";
            EXPECT_NE(jobThread, std::this_thread::get_id());
        }
    }
    for (int workers : kWorkerCounts) {
        std::atomic<int> runs{0};
        {
            WorkerPool pool(workers);
            pool.start_aside([&] { ++runs; });
        }
        EXPECT_EQ(runs.load(), 1) << workers;
    }
    // Without a pool the job runs at once, on this thread.
    std::thread::id jobThread;
    {
        const AsideJob job(nullptr, [&] { jobThread = std::this_thread::get_id(); });
        EXPECT_EQ(jobThread, std::this_thread::get_id());
    }
}

TEST(WorkerPool, MadeForTheThreadCount)
{
    const std::unique_ptr<WorkerPool> pool = make_worker_pool(4);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->workers(), 4);
    EXPECT_EQ(task_count(pool.get()), 16);
    EXPECT_EQ(make_worker_pool(1), nullptr);
    EXPECT_EQ(task_count(nullptr), 1);
    // Without a pool the tasks run in order on this thread.
    std::vector<int> order;
    run_tasks(nullptr, 4, [&](int k) { order.push_back(k); });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ThreadSetting, OptionWinsOverEnvironmentAndBadValuesSayWhere)
{
    struct Case {
        const char* option;
        const char* environment;
        bool ok;
        int threads;      // when ok; 0: the default
        const char* why;  // part of the message when not ok
    };
    const Case cases[] = {
        {nullptr, nullptr, true, 0, ""},
        {"4", nullptr, true, 4, ""},
        {nullptr, "3", true, 3, ""},
        {"2", "5", true, 2, ""},
        {"1", nullptr, true, 1, ""},
        {"64", nullptr, true, 64, ""},
        {"0", nullptr, false, 0, "--threads wants a whole number from 1 to 64, not '0'"},
        {"65", nullptr, false, 0, "not '65'"},
        {"-2", nullptr, false, 0, "not '-2'"},
        {"4x", nullptr, false, 0, "not '4x'"},
        {"", nullptr, false, 0, "not ''"},
        {" 4", nullptr, false, 0, "not ' 4'"},
        {nullptr, "many", false, 0, "OCULET_THREADS wants a whole number from 1 to 64, not 'many'"},
        {"3", "many", true, 3, ""},  // the option wins, so the variable is not looked at
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option ? c.option : "(no option)") + " / " +
                     (c.environment ? c.environment : "(no variable)"));
        ScopedEnv env("OCULET_THREADS", c.environment);
        int threads = -1;
        std::string why;
        EXPECT_EQ(choose_codec_threads(c.option, &threads, &why), c.ok);
        if (c.ok)
            EXPECT_EQ(threads, c.threads ? c.threads : default_codec_threads());
        else
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    EXPECT_GE(default_codec_threads(), 1);
    EXPECT_LE(default_codec_threads(), 8);
}

// What the record shows of the three planes' first tiles.
template <typename FirstTile>
std::string printed(const FirstTile (&tiles)[3])
{
    std::ostringstream out;
    for (const FirstTile& tile : tiles)
        print_first_tile(out, tile);
    return out.str();
}

// The plain way to a container: rgb_to_ycbcr on the even-sized frame, then dct_full_image on
// each plane in turn.
struct Container {
    Bytes bytes;  // streams only, from offset 12
    unsigned long lengths[3] = {};
    std::string firstTiles;  // as printed in the record
};

Container plain_container(const Bytes& rgb, long long stride, int width, int height)
{
    Bytes packed(3 * size_t(width) * height);
    for (int y = 0; y < height; ++y)
        std::memcpy(&packed[3 * size_t(width) * y], &rgb[size_t(stride) * y], 3 * size_t(width));
    Bytes y(size_t(width) * height), cb(y.size() / 4), cr(y.size() / 4);
    rgb_to_ycbcr(packed.data(), width, height, y.data(), cb.data(), cr.data());
    std::vector<int> quant = luminance();
    Container c;
    c.bytes.resize(3 * size_t(width) * height);
    signed char* out = reinterpret_cast<signed char*>(c.bytes.data());
    FirstTileEncoding first[3];
    dct_full_image(y.data(), width, height, out, &c.lengths[0], quant.data(), &first[0]);
    dct_full_image(cb.data(), width / 2, height / 2, out + c.lengths[0], &c.lengths[1],
                   quant.data(), &first[1]);
    dct_full_image(cr.data(), width / 2, height / 2, out + c.lengths[0] + c.lengths[1],
                   &c.lengths[2], quant.data(), &first[2]);
    c.firstTiles = printed(first);
    c.bytes.resize(c.lengths[0] + c.lengths[1] + c.lengths[2]);
    return c;
}

Container split_container(const Bytes& rgb, long long stride, int width, int height,
                          WorkerPool* pool)
{
    std::vector<int> quant = luminance();
    Bytes container(3 * size_t(width) * height);
    Container c;
    FirstTileEncoding first[3];
    encode_frame_container(rgb.data(), stride, width, height, quant.data(), pool, container.data(),
                           c.lengths, first);
    c.firstTiles = printed(first);
    c.bytes.assign(container.begin() + 12,
                   container.begin() + 12 + c.lengths[0] + c.lengths[1] + c.lengths[2]);
    return c;
}

struct FrameSize {
    int width, height;  // even
    int padding;        // bytes past each row of pixels
};
const FrameSize kSizes[] = {
    {8, 8, 0},                                   // one luma tile, no chroma tile
    {16, 16, 3},                                 // one tile of each plane
    {48, 32, 0},   {40, 24, 6},   {130, 66, 3},  // tiles left over at the right and bottom
    {200, 152, 0}, {322, 250, 9},
};

TEST(SplitEncoder, GivesThePlainStreamsAndLogForEveryPool)
{
    unsigned seed = 1;
    for (const FrameSize& s : kSizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const long long stride = 3LL * s.width + s.padding;
        const Bytes rgb = make_rgb(s.width, s.height, stride, seed++);
        const Container plain = plain_container(rgb, stride, s.width, s.height);
        const Container alone = split_container(rgb, stride, s.width, s.height, nullptr);
        EXPECT_EQ(alone.bytes, plain.bytes);
        EXPECT_EQ(alone.firstTiles, plain.firstTiles);
        for (int plane = 0; plane < 3; ++plane)
            EXPECT_EQ(alone.lengths[plane], plain.lengths[plane]);
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(workers);
            WorkerPool pool(workers);
            const Container split = split_container(rgb, stride, s.width, s.height, &pool);
            EXPECT_EQ(split.bytes, plain.bytes);
            EXPECT_EQ(split.firstTiles, plain.firstTiles);
        }
    }
}

// The encoder's own byte counts: stripes that follow one another from the container's start to
// its end, each with the counts of the bytes it covers (the first one less the header, which
// the caller adds); one stripe without a pool.
TEST(SplitEncoder, CountsTheStreamsBytesInStripesInStreamOrder)
{
    unsigned seed = 5;
    for (const FrameSize& s : kSizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const long long stride = 3LL * s.width + s.padding;
        const Bytes rgb = make_rgb(s.width, s.height, stride, seed++);
        std::vector<int> quant = luminance();
        for (int workers : {1, 2, 3, 7}) {
            SCOPED_TRACE(workers);
            std::unique_ptr<WorkerPool> pool = make_worker_pool(workers);
            Bytes container(3 * size_t(s.width) * s.height);
            unsigned long lengths[3] = {};
            ByteCounts counts;
            encode_frame_container(rgb.data(), stride, s.width, s.height, quant.data(),
                                   pool.get(), container.data(), lengths, nullptr, &counts);
            const unsigned long length =
                CONTAINER_HEADER_BYTES + lengths[0] + lengths[1] + lengths[2];
            if (!pool)
                EXPECT_EQ(counts.stripes, 1);
            else if (s.width >= 48)  // columns enough for a range each of Y, Cb and Cr
                EXPECT_GE(counts.stripes, 3);
            ASSERT_GE(counts.stripes, 1);
            EXPECT_EQ(counts.stripe_start(length, 0), 0u);
            for (int k = 0; k < counts.stripes; ++k) {
                SCOPED_TRACE(k);
                const unsigned long first = k == 0 ? CONTAINER_HEADER_BYTES
                                                   : counts.stripe_start(length, k);
                const unsigned long end = counts.stripe_start(length, k + 1);
                ASSERT_LE(first, end);
                std::vector<unsigned long> expected(256, 0);
                for (unsigned long i = first; i < end; ++i)
                    ++expected[container[i]];
                const unsigned long* const own = counts.perStripe.get() + 256 * size_t(k);
                EXPECT_EQ(std::vector<unsigned long>(own, own + 256), expected);
            }
        }
    }
}

// Planes and first tiles of decode_container_planes for a container whose streams may be cut
// short.
struct Planes {
    Bytes y, cb, cr;
    std::string firstTiles;  // as printed in the record
    bool operator==(const Planes& o) const
    {
        return y == o.y && cb == o.cb && cr == o.cr && firstTiles == o.firstTiles;
    }
};

// The planes start out as held: the decoder must write every sample.
Planes decode(const Bytes& container, const unsigned long lengths[3], int width, int height,
              WorkerPool* pool, unsigned char held = 7)
{
    std::vector<int> quant = luminance();
    Planes p;
    p.y.assign(size_t(width) * height, held);
    p.cb.assign(p.y.size() / 4, held);
    p.cr.assign(p.y.size() / 4, held);
    FirstTileDecoding first[3];
    decode_container_planes(container.data(), lengths[0], lengths[1], lengths[2], width, height,
                            quant.data(), p.y.data(), p.cb.data(), p.cr.data(), first, pool);
    p.firstTiles = printed(first);
    return p;
}

TEST(SplitDecoder, GivesThePlainPlanesAndLogForEveryPoolAndCutStreams)
{
    unsigned seed = 50;
    for (const FrameSize& s : kSizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const long long stride = 3LL * s.width;
        const Bytes rgb = make_rgb(s.width, s.height, stride, seed++);
        const Container c = plain_container(rgb, stride, s.width, s.height);
        Bytes container(12, 0);
        container.insert(container.end(), c.bytes.begin(), c.bytes.end());

        // Whole streams, and streams cut short: inside a block, at the end of a block column,
        // after one byte, and empty. The tiles past a cut, and the samples outside whole
        // tiles, are black and uncoloured whatever the planes held.
        for (const double cut : {1.0, 0.61, 0.5, 0.23, 0.0}) {
            SCOPED_TRACE(cut);
            unsigned long lengths[3];
            Bytes cutContainer(12, 0);
            const unsigned char* from = c.bytes.data();
            for (int plane = 0; plane < 3; ++plane) {
                lengths[plane] = static_cast<unsigned long>(c.lengths[plane] * cut);
                cutContainer.insert(cutContainer.end(), from, from + lengths[plane]);
                from += c.lengths[plane];
            }
            const Planes alone = decode(cutContainer, lengths, s.width, s.height, nullptr);
            EXPECT_TRUE(decode(cutContainer, lengths, s.width, s.height, nullptr, 201) == alone);
            if (cut == 0.0) {
                EXPECT_EQ(alone.y, Bytes(alone.y.size(), 0));
                EXPECT_EQ(alone.cb, Bytes(alone.cb.size(), 128));
                EXPECT_EQ(alone.cr, Bytes(alone.cr.size(), 128));
            }
            for (int workers : kWorkerCounts) {
                SCOPED_TRACE(workers);
                WorkerPool pool(workers);
                EXPECT_TRUE(decode(cutContainer, lengths, s.width, s.height, &pool, 201) == alone);
            }
        }
    }
}

TEST(SplitDecoder, BlockColumnsAndBandsStartWhereTheDecoderReachesThem)
{
    // Blocks of every length, a DC byte equal to the end byte, and a block of 63 AC bytes with
    // no end byte, which the next block's DC follows directly.
    std::vector<signed char> stream;
    const int rows = 3, columns = 4;
    std::vector<int> expected;
    for (int i = 0; i < columns; ++i) {
        expected.push_back(static_cast<int>(stream.size()));
        for (int j = 0; j < rows; ++j) {
            const int t = i * rows + j;
            stream.push_back(t == 2 ? STOP_BYTE : static_cast<signed char>(t));
            const int ac = t == 4 ? 63 : (t * 7) % 40;
            for (int k = 0; k < ac; ++k)
                stream.push_back(static_cast<signed char>(1 + k % 50));
            if (ac < 63)
                stream.push_back(STOP_BYTE);
        }
    }
    // The stream at several places among other bytes, stop bytes before and after it, its
    // marks made in two pieces.
    for (const unsigned long offset : {0ul, 1ul, 37ul, 63ul, 64ul, 200ul}) {
        SCOPED_TRACE(offset);
        std::vector<signed char> bytes(offset, STOP_BYTE);
        bytes.insert(bytes.end(), stream.begin(), stream.end());
        bytes.insert(bytes.end(), 70, STOP_BYTE);
        const unsigned long words = bytes.size() / 64 + 2;
        std::vector<uint64_t> marks(words, ~uint64_t{0});
        mark_stop_bytes(bytes.data(), bytes.size(), 0, words / 2, marks.data());
        mark_stop_bytes(bytes.data(), bytes.size(), words / 2, words, marks.data());
        for (unsigned long p = 0; p < 64 * words; ++p)
            ASSERT_EQ(marks[p / 64] >> (p % 64) & 1, p < bytes.size() && bytes[p] == STOP_BYTE)
                << "byte " << p;
        std::vector<int> starts(columns);
        const int firstRow = 0;
        find_block_starts(8 * columns, 8 * rows, offset, static_cast<int>(stream.size()),
                          marks.data(), 1, &firstRow, starts.data());
        EXPECT_EQ(starts, expected);
    }

    // Garbled streams, cut anywhere: stop bytes as DC bytes, runs of them, blocks of 63 AC
    // bytes; each column, and each band of rows in it, starts where the plain decoder is after
    // the tiles before it.
    std::mt19937 rng(1225);
    const std::vector<int> quant = luminance();
    for (int trial = 0; trial < 100; ++trial) {
        const int gRows = 1 + static_cast<int>(rng() % 5),
                  gColumns = 1 + static_cast<int>(rng() % 9);
        std::vector<signed char> bytes(rng() % 64, STOP_BYTE);
        const unsigned long offset = bytes.size();
        const int length = static_cast<int>(rng() % (12 * gRows * gColumns + 1));
        const int stopEvery = 2 + static_cast<int>(rng() % 80);
        for (int k = 0; k < length; ++k)
            bytes.push_back(rng() % stopEvery == 0 ? STOP_BYTE
                                                   : static_cast<signed char>(rng() % 7));
        bytes.insert(bytes.end(), 64, STOP_BYTE);
        const unsigned long words = bytes.size() / 64 + 2;
        std::vector<uint64_t> marks(words);
        mark_stop_bytes(bytes.data(), bytes.size(), 0, words, marks.data());
        std::vector<int> starts(gColumns);
        const int firstRow = 0;
        find_block_starts(8 * gColumns, 8 * gRows, offset, length, marks.data(), 1, &firstRow,
                          starts.data());
        std::vector<unsigned char> plane(64 * gRows * gColumns);
        for (int i = 1; i < gColumns; ++i) {
            const int reached =
                inv_dct_tiles(8 * gColumns, 8 * gRows, plane.data(), bytes.data() + offset, length,
                              0, 0, i * gRows, quant.data(), nullptr);
            ASSERT_EQ(starts[i], reached) << "trial " << trial << ", column " << i;
        }
        // Bands of tile rows, one starting on the plane's last row or past it at times: each
        // band starts where the plain decoder is after the tiles before it.
        std::vector<int> firstRows = {0};
        for (int row = 1; row <= gRows; ++row)
            if (rng() % 2)
                firstRows.push_back(row);
        const int bands = static_cast<int>(firstRows.size());
        std::vector<int> bandStarts(size_t(bands) * gColumns);
        find_block_starts(8 * gColumns, 8 * gRows, offset, length, marks.data(), bands,
                          firstRows.data(), bandStarts.data());
        for (int i = 0; i < gColumns; ++i)
            for (int b = 0; b < bands; ++b) {
                const int reached = inv_dct_tiles(8 * gColumns, 8 * gRows, plane.data(),
                                                  bytes.data() + offset, length, 0, 0,
                                                  i * gRows + firstRows[b], quant.data(), nullptr);
                ASSERT_EQ(bandStarts[size_t(bands) * i + b], reached)
                    << "trial " << trial << ", column " << i << ", band row " << firstRows[b];
            }
    }

    // Each column's start is where the plain decoder is after the columns before it.
    std::vector<unsigned char> plane(64 * rows * columns);
    for (int i = 1; i < columns; ++i)
        EXPECT_EQ(inv_dct_tiles(8 * columns, 8 * rows, plane.data(), stream.data(),
                                static_cast<int>(stream.size()), 0, 0, i * rows, quant.data(),
                                nullptr),
                  expected[i]);
}

TEST(SplitHuffman, GivesTheWholeFrameForEveryPool)
{
    std::mt19937_64 rng(7);
    // Long enough to be cut into pieces, with pieces whose code bits do not end on a byte.
    for (const size_t length : {size_t(0), size_t(1000), size_t(70001), size_t(400003)}) {
        SCOPED_TRACE(length);
        const Bytes input = length ? skewed_bytes(rng, length) : Bytes();
        const OwnCode code = own_code(input);
        const Bytes expected = compress_own(input);
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(workers);
            WorkerPool pool(workers);
            unsigned long splitLength = 0;
            unsigned char* split = huffman_compress_split(input.data(), input.size(), code.lengths,
                                                          code.codebook, &pool, &splitLength);
            ASSERT_NE(split, nullptr);
            EXPECT_EQ(Bytes(split, split + splitLength), expected);
            std::free(split);
        }
    }
}

// Frames of more than 64 KiB of code bytes, decoded with and without a pool. The pieces start
// at guessed bit positions, which mostly fall inside code words: whatever the frame holds, the
// bytes must be the plain decoder's.
TEST(SplitHuffman, DecodingGivesThePlainBytesForEveryPool)
{
    std::mt19937_64 rng(11);
    struct Case {
        const char* name;
        std::function<Bytes()> make;
    };
    const auto compressed = [&rng] {
        return compress_own(skewed_bytes(rng, 150000 + rng() % 300000));
    };
    const auto withBitCount = [](Bytes frame, uint64_t bits) {
        for (int i = 0; i < 6; ++i)
            frame[256 + i] = static_cast<unsigned char>(bits >> (8 * (5 - i)));
        return frame;
    };
    const Case cases[] = {
        {"whole", compressed},
        {"cut inside the code bits",
         [&] {
             Bytes f = compressed();
             f.resize(262 + (f.size() - 262) * 2 / 3 + 1);
             return f;
         }},
        {"bit count inside the data",
         [&] {
             Bytes f = compressed();
             return withBitCount(f, 2096 + 8 * (f.size() - 262) / 2 + 3);
         }},
        {"random bits, complete code",
         [&] {
             const auto lengths = random_complete_lengths(rng, 16);
             Bytes f = frame_header(lengths.data(), 0xFFFFFFFFFFFF);
             const Bytes bits = random_bytes(rng, 200000);
             f.insert(f.end(), bits.begin(), bits.end());
             return f;
         }},
        {"random bits, code with unused words",
         [&] {
             // A complete code with its longest word taken out: decoding stops where it comes.
             auto lengths = random_complete_lengths(rng, 20);
             size_t longest = 0;
             for (size_t v = 0; v < lengths.size(); ++v)
                 if (lengths[v] > lengths[longest])
                     longest = v;
             lengths[longest] = 0;
             Bytes f = frame_header(lengths.data(), 0xFFFFFFFFFFFF);
             const Bytes bits = random_bytes(rng, 100000);
             f.insert(f.end(), bits.begin(), bits.end());
             return f;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 3; ++round) {
            const Bytes frame = c.make();
            const std::optional<Bytes> plain = decode_with(huffman_decompress, frame);
            ASSERT_TRUE(plain.has_value());
            for (int workers : kWorkerCounts) {
                SCOPED_TRACE(workers);
                WorkerPool pool(workers);
                unsigned long length = 0;
                unsigned char* split =
                    huffman_decompress_split(frame.data(), frame.size(), &pool, &length);
                ASSERT_NE(split, nullptr);
                EXPECT_EQ(Bytes(split, split + length), *plain);
                EXPECT_EQ(split[length], 0);
                std::free(split);
            }
        }
    }
}

TEST(SplitColour, RowBandsGiveTheWholeConversion)
{
    const int width = 70, height = 46;
    std::mt19937 random(3);
    Bytes y(width * height), cb(y.size() / 4), cr(y.size() / 4);
    for (Bytes* plane : {&y, &cb, &cr})
        for (unsigned char& v : *plane)
            v = static_cast<unsigned char>(random());
    Bytes whole(3 * y.size());
    ycbcr_to_rgb(y.data(), cb.data(), cr.data(), width, height, whole.data());
    for (const int band : {2, 6, 10, 46}) {
        SCOPED_TRACE(band);
        Bytes banded(whole.size(), 0);
        for (int row = 0; row < height; row += band)
            ycbcr_to_rgb_rows(y.data(), cb.data(), cr.data(), width, height, row, row + band,
                              banded.data());
        EXPECT_EQ(banded, whole);
    }
}

}  // namespace
