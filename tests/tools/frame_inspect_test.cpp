// The frame inspection behind info and decode: the picture sizes that block counts allow.

#include "tests/tools/tool_test_support.h"
#include "tools/oculet_frame/frame_inspect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A frame as a size would give it; the container is not needed for the size questions.
FrameInspection framed(int width, int height)
{
    FrameInspection f;
    f.streamBlocks[0] = luma_blocks(width, height);
    f.streamBlocks[1] = f.streamBlocks[2] = chroma_blocks(width, height);
    return f;
}

TEST(FittingSizes, CommonCameraSizesComeFirst)
{
    // Camera sizes, and 3:2 photographs after the crop to even sizes (640x427 -> 640x426).
    for (PictureSize s : {PictureSize{640, 480}, PictureSize{1920, 1080}, PictureSize{1280, 720},
                          PictureSize{2592, 1944}, PictureSize{640, 426}, PictureSize{1280, 852},
                          PictureSize{6000, 4000}}) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
        const std::vector<PictureSize> sizes = likely_sizes(framed(s.width, s.height), 12);
        ASSERT_FALSE(sizes.empty());
        EXPECT_EQ(sizes[0].width, s.width);
        EXPECT_EQ(sizes[0].height, s.height);
    }
}

TEST(FittingSizes, EverySizeOfferedDecodesAndLeftoversShareAGrid)
{
    // 450x300 has leftovers (56 x 37 tiles); it fits, and so does 448x296, but not 458x300.
    const FrameInspection f = framed(450, 300);
    EXPECT_TRUE(frame_fits_size(f, 450, 300));
    EXPECT_TRUE(frame_fits_size(f, 448, 296));
    EXPECT_TRUE(frame_fits_size(f, 454, 302));
    EXPECT_FALSE(frame_fits_size(f, 456, 300));
    EXPECT_FALSE(frame_fits_size(f, 451, 300));
    const std::vector<PictureSize> sizes = likely_sizes(f, 12);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes[0].width, 450);  // the exact 3:2 size within the grid's range
    EXPECT_EQ(sizes[0].height, 300);
    for (PictureSize s : sizes)
        EXPECT_TRUE(frame_fits_size(f, s.width, s.height)) << s.width << "x" << s.height;
}

TEST(FittingSizes, ChromaCountsRuleOutTransposedAndThinGrids)
{
    // 15 luma tiles: 5x3 and 3x5 give 2 chroma blocks, 15x1 and 1x15 give none.
    const std::vector<PictureSize> grids = fitting_block_grids(framed(40, 24));
    ASSERT_EQ(grids.size(), 2u);
    EXPECT_EQ(grids[0].width, 3);
    EXPECT_EQ(grids[0].height, 5);
    EXPECT_EQ(grids[1].width, 5);
    EXPECT_EQ(grids[1].height, 3);
    // With empty chroma streams (a 16x8 frame) the thin grids fit.
    EXPECT_EQ(fitting_block_grids(framed(16, 8)).size(), 2u);
}

TEST(FittingSizes, NothingFitsStreamsNoPictureGives)
{
    FrameInspection f = framed(40, 24);
    f.streamBlocks[2] = 3;
    EXPECT_NE(size_misfit_reason(f).find("different block counts"), std::string::npos);
    f = framed(40, 24);
    f.streamSpare[1] = 4;
    EXPECT_NE(size_misfit_reason(f).find("Cb stream ends inside a block"), std::string::npos);
    EXPECT_FALSE(frame_fits_size(f, 40, 24));
    f = framed(40, 24);
    f.streamBlocks[1] = f.streamBlocks[2] = 7;  // 15 luma tiles never give 7 chroma blocks
    EXPECT_NE(size_misfit_reason(f).find("no grid of 8x8 tiles"), std::string::npos);
    EXPECT_TRUE(likely_sizes(f, 12).empty());
    EXPECT_EQ(size_misfit_reason(framed(40, 24)), "");
}

TEST(InspectFrame, ReadsThePipelinesFrame)
{
    const PipelineRun run = run_pipeline(pattern_rgb(40, 24), 40, 24);
    FrameInspection f;
    std::string error;
    ASSERT_TRUE(inspect_frame(run.published.data(), run.published.size(), &f, &error)) << error;
    EXPECT_EQ(f.frameLength, run.published.size());
    EXPECT_EQ((f.bitCount + 7) / 8, run.published.size());
    EXPECT_EQ(f.trailingBytes, 0u);
    EXPECT_EQ(12 + f.streamLength[0] + f.streamLength[1] + f.streamLength[2], f.container.size());
    EXPECT_EQ(f.streamBlocks[0], 15u);
    EXPECT_EQ(f.streamBlocks[1], 2u);
    EXPECT_GE(f.codedValues, 2);
    EXPECT_LE(f.shortestCode, f.longestCode);

    std::vector<unsigned char> rgb;
    reconstruct_frame(f, 40, 24, nullptr, &rgb);
    EXPECT_EQ(rgb, run.reconstruction);

    // Bytes after the frame are counted and ignored.
    Bytes longer = run.published;
    longer.insert(longer.end(), {1, 2, 3});
    FrameInspection g;
    ASSERT_TRUE(inspect_frame(longer.data(), longer.size(), &g, &error)) << error;
    EXPECT_EQ(g.trailingBytes, 3u);
    EXPECT_EQ(g.container, f.container);
}

}  // namespace
