#include "pipeline_runner.h"

#include "codec/frame_pipeline.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>

const char* const stage_record_labels[StageCount] = {
    "3*DCT seconds: ",
    "Huffman seconds: ",
    "Reconstruct file I/O seconds: ",
    "Reconstruct decompression seconds: ",
    "Reconstruct iDCT seconds: ",
    "Reconstruct RGB seconds: ",
};

const char* const stage_headings[StageCount] = {"DCT", "Huffman", "file I/O", "decomp", "iDCT", "RGB"};

namespace {

// A stream buffer that throws the record away, except for the stage lines it parses. It keeps
// at most one short line at a time, so writing to it costs little more than discarding.
class StageSink : public std::streambuf {
public:
    explicit StageSink(double* seconds) : seconds_(seconds) {}
    bool complete() const { return found_ == (1u << StageCount) - 1; }

protected:
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof())
            put(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        for (std::streamsize i = 0; i < n; ++i)
            put(s[i]);
        return n;
    }

private:
    // Stage lines are far shorter; longer lines (the blocks, the code lengths) are cut.
    static constexpr int kLineMax = 64;

    void put(char c)
    {
        if (c != '\n') {
            if (length_ < kLineMax)
                line_[length_++] = c;
            return;
        }
        line_[length_] = '\0';
        length_ = 0;
        for (int stage = 0; stage < StageCount; ++stage) {
            const size_t prefix = std::strlen(stage_record_labels[stage]);
            if (std::strncmp(line_, stage_record_labels[stage], prefix) == 0) {
                seconds_[stage] = std::strtod(line_ + prefix, nullptr);
                found_ |= 1u << stage;
                return;
            }
        }
    }

    double* seconds_;
    unsigned found_ = 0;
    char line_[kLineMax + 1];
    int length_ = 0;
};

// Points std::cout at another buffer for its lifetime.
class CoutRedirect {
public:
    explicit CoutRedirect(std::streambuf* buffer) : old_(std::cout.rdbuf(buffer)) {}
    ~CoutRedirect() { std::cout.rdbuf(old_); }
    CoutRedirect(const CoutRedirect&) = delete;
    CoutRedirect& operator=(const CoutRedirect&) = delete;

private:
    std::streambuf* old_;
};

const char* outcomeName(FrameOutcome outcome)
{
    switch (outcome) {
    case FrameOutcome::Shown: return "shown";
    case FrameOutcome::TooSmall: return "too small";
    case FrameOutcome::OutOfMemory: return "out of memory";
    case FrameOutcome::FileFailed: return "frame file failed";
    case FrameOutcome::DecodeFailed: return "decode failed";
    }
    return "unknown outcome";
}

} // namespace

PipelineRun PipelineRunner::run(const BenchFrame& frame, std::vector<unsigned char>* reconstruction)
{
    PipelineRun result;
    FramePipelineHooks hooks;
    hooks.publish = [&result](unsigned char*, unsigned long length) { result.compressedBytes = length; };
    if (reconstruction) {
        hooks.show = [reconstruction](const unsigned char* rgb, int width, int height) {
            reconstruction->assign(rgb, rgb + 3 * size_t(width) * size_t(height));
        };
    }

    StageSink sink(result.stageSeconds);
    FrameOutcome outcome;
    {
        CoutRedirect redirect(&sink);
        const auto start = std::chrono::steady_clock::now();
        outcome = run_frame_pipeline(frame.rgb.data(), frame.width, frame.height, 0.0,
                                     framePath_.c_str(), hooks);
        result.totalSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    if (outcome != FrameOutcome::Shown)
        result.why = std::string("the pipeline ended with: ") + outcomeName(outcome);
    else if (!sink.complete())
        result.why = "the console record lacks a stage timing line";
    else
        result.ok = true;
    return result;
}
