// info: what a frame file holds, and the picture sizes it can have come from.

#include "tools/oculet_frame/commands.h"
#include "tools/oculet_frame/files.h"
#include "tools/oculet_frame/frame_output.h"

#include <iostream>

namespace {

// The pool goes unused because nothing is decoded to pixels: the sizes follow from the block
// counts alone.
int info(const std::vector<std::string>& args, WorkerPool*)
{
    const ParsedArguments parsed = parse_arguments(args, {});
    check_positional(parsed, 1, "info takes one frame file");
    const std::string framePath = parsed.positional[0];
    const FrameInspection frame = checked_frame(read_file(framePath), framePath);
    // Printed and flushed before the misfit test, so the facts about the frame come out even when
    // the command then fails.
    std::cout << describe_frame(frame) << std::flush;
    const std::string misfit = size_misfit_reason(frame);
    // A frame can pass checked_frame and still match no size. The throw makes main print the
    // reason on standard error and return the error's status instead of 0.
    if (!misfit.empty())
        throw ToolError(framePath + ": no picture size fits this frame: " + misfit);
    return 0;
}

}  // namespace

// main picks this entry by its name and calls its function with the words after it.
const Command kInfoCommand = {
    "info",
    "describe a frame file and list the picture sizes that fit it",
    "usage: oculet-frame info FRAME.kwf2\n"
    "\n"
    "Prints, one fact per line: the frame's length; how many byte values its code covers and\n"
    "its shortest and longest code length; its bit count; the decompressed container's length\n"
    "and its three stream lengths; how many 8x8 blocks each stream holds; and the picture sizes\n"
    "whose tile grids give those block counts. A frame carries no size and several sizes fit\n"
    "every frame (up to 6 columns or rows beyond whole tiles are not coded), so the list starts\n"
    "with common camera sizes and closes with the rule. Fails when the bytes are not a frame or\n"
    "no size fits them.\n",
    info,
};
