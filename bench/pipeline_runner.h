#pragma once
// Runs the program's per-frame pipeline with its console record discarded, keeping only the
// six stage timings the record reports.

#include "frames.h"

#include <string>
#include <vector>

// The pipeline's timed stages, in record order.
enum Stage { StageDct, StageHuffman, StageFileIo, StageDecompression, StageIdct, StageRgb, StageCount };

// The record's line prefix of each stage, e.g. "Huffman seconds: ".
extern const char* const stage_record_labels[StageCount];
// A short column heading for each stage.
extern const char* const stage_headings[StageCount];

struct PipelineRun {
    bool ok = false;
    std::string why;                    // when not ok
    double stageSeconds[StageCount] = {};  // as the record printed them
    double totalSeconds = 0;            // wall time of the whole call, untimed steps included
    unsigned long compressedBytes = 0;  // length of the compressed frame
};

// frame_path: where the pipeline writes and reads back its frame file.
class PipelineRunner {
public:
    explicit PipelineRunner(std::string framePath) : framePath_(std::move(framePath)) {}

    // One frame through the pipeline. With reconstruction, the decoded RGB8 picture is copied
    // there (outside the timed call's stages, but inside its wall time). A run that does not
    // end with the picture shown, or whose record lacks a stage line, is not ok.
    PipelineRun run(const BenchFrame& frame, std::vector<unsigned char>* reconstruction = nullptr);

private:
    std::string framePath_;
};
