// The codec's outputs pinned to the bit with nothing from outside the repository: the SHA-256
// sums of the compressed frame, the reconstruction and the console record (every stage time
// written as <TIME>) of frames made in code, through the per-frame pipeline on one thread and
// on pools of 3 and 7 workers. The 48x32 formula frame's sums are those of the golden outputs,
// made by an independent implementation of the codec; the others were taken from this codec
// before its stages were rearranged. Runs on every target, the cross build included.

#include "tests/codec/codec_fixtures.h"
#include "tests/support/pipeline_run.h"
#include "tests/support/sha256.h"
#include "tests/support/temp_dir.h"

#include "codec/worker_pool.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

TEST(Sha256, GivesTheStandardsSumsAtEveryBlockBoundary)
{
    struct Case {
        std::string message;
        const char* sum;
    };
    // FIPS 180-4's examples, then lengths around the one- and two-block padding (bytes 7i).
    std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "mnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    const struct {
        size_t length;
        const char* sum;
    } boundaries[] = {
        {55, "576a1bf8d4478657e6dc4af9398544765c2a92cde28478b019235cfed315fc09"},
        {56, "9b20501dfd1d99161c257950f3444f3e49230c351c5c8e0943ef369f85f5205d"},
        {63, "30b345906b493f06f69444b6521113511c242f30e29840462950035043682f1e"},
        {64, "d8bc63b4fc1156e5e7d95a418b9bf54cd3174bedbc2db40f74895349b229b3c0"},
        {65, "1ee23b0fbcaecc1aff4a9e8f1645f35ab2c8e13609cd73b68df8b5e3f63ce073"},
        {119, "7a6589821178918ca8d9edaba5abfc1e9b2669564f4469b66885379c1530b2c8"},
        {120, "655250427d56b1b0eeb8497d21428704273458a01772d6881b65c0abac0f8a98"},
    };
    for (const auto& b : boundaries) {
        std::string message;
        for (size_t i = 0; i < b.length; ++i)
            message += static_cast<char>(i * 7 & 255);
        cases.push_back({message, b.sum});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(sha256_hex(c.message), c.sum);
    }
}

struct FrameSums {
    const char* name;
    int width, height;
    bool formula;  // the formula frame, else the busy one (codec_fixtures.h)
    const char* frame;
    const char* reconstruction;
    const char* record;
};

const FrameSums kFrames[] = {
    // The smallest frame: one luma tile, no chroma tile, an odd width cropped.
    {"formula 9x8", 9, 8, true, "07db69c621dc50c876a65cbf8fd3189fb17f6f462716b535c08a0fb739860ace",
     "9b71c2ec2983b8c4334da14535db6b5b1a0cfe6d39f092f0cb25a59dbe37040f",
     "fa0f1cf0666e043791b4d0a231bc8f6230357de96f8153edc86f47856edc7976"},
    {"formula 48x32", 48, 32, true,
     "a1e9bd0272cca862feeb3751cf97a3af3a2a53134e41c95493d3c15d84222d83",
     "6bbe2677cf2b4b2d02aadbe05c30e90f5cb4b8211cfe7e5b36d82c3f47b69465",
     "211272fd896d53960534a565e69bd84d661abdeee760a2e5431e4acd292ac733"},
    // Odd sizes, cropped, with columns and rows beyond whole tiles.
    {"busy 37x23", 37, 23, false,
     "6d1ba1b6ea28fc4512048095073138ab680cfc4dd76c0f1a16dc8546796e5656",
     "9a944699c6deb81add71426e442668dd9def8eb4cee73fc0d1c4f37cf4d85f63",
     "a5bfc56be5e2447d7afbbf5d2990bef9f55f0897b48a5516feb36d8d06970db3"},
    // Large enough for every stage to be cut into pieces, the Huffman decoding included.
    {"busy 1283x719", 1283, 719, false,
     "16fe9944728b44cac2f3eae176673377eee2e33e8d546e4221245ca93d08a0c6",
     "811baf7e360bcdc31db791e8d19dc139ada62024a7dedc4de10050b589eab4dc",
     "66f53811211ccfe297d21ffed9fcf43abfa86f7b478382afe61b4b3a46d3ef3d"},
};

TEST(FrameSums, FramesMadeInCodeGiveTheirSumsOnEveryPool)
{
    ScopedWorkDir dir;
    const std::regex times("(seconds: )[^\n]*");
    WorkerPool three(3), seven(7);
    for (const FrameSums& f : kFrames) {
        const std::vector<unsigned char> rgb =
            f.formula ? codec_fixtures::formula_frame(f.width, f.height)
                      : codec_fixtures::busy_frame(f.width, f.height);
        for (WorkerPool* pool : {static_cast<WorkerPool*>(nullptr), &three, &seven}) {
            SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(pool ? pool->workers() : 1) +
                         " workers");
            const PipelineRun run =
                run_pipeline_captured(rgb.data(), f.width, f.height, "sums.kwf2", 10000, pool);
            ASSERT_EQ(run.outcome, FrameOutcome::Shown) << run.errors;
            EXPECT_EQ(sha256_hex(run.published), f.frame);
            EXPECT_EQ(sha256_hex(run.reconstruction), f.reconstruction);
            EXPECT_EQ(sha256_hex(std::regex_replace(run.record, times, "$1<TIME>")), f.record);
        }
    }
}

}  // namespace
