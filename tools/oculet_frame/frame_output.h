#pragma once
// What decode, fetch and info share: a checked frame from bytes, the --size check, and the
// reconstruction written as a picture file.

#include "tools/oculet_frame/arguments.h"
#include "tools/oculet_frame/frame_inspect.h"

#include <string>
#include <vector>

// Throws ToolError "SOURCE: not a compressed frame: ..." unless bytes hold a frame.
FrameInspection checked_frame(const std::vector<unsigned char>& bytes, const std::string& source);

// Throws ToolError unless the frame decodes at size, naming the sizes that would.
void check_size_fits(const FrameInspection& frame, SizeArgument size);

// Decodes the frame at size (checked) over pool (null: this thread) and writes it to path as a
// picture.
void write_reconstruction(const FrameInspection& frame, SizeArgument size, const std::string& path,
                          WorkerPool* pool);
