/*
 * Turns the results of the frame inspection into what the commands need: a frame that passed its
 * checks, a size known to fit it, and a picture on disk. Failures leave as ToolError, with the
 * source or the asked size in the message. The size check belongs before write_reconstruction,
 * which does not repeat it.
 */
#include "tools/oculet_frame/frame_output.h"

#include "tools/oculet_frame/files.h"

FrameInspection checked_frame(const std::vector<unsigned char>& bytes, const std::string& source)
{
    FrameInspection frame;
    std::string error;
    if (!inspect_frame(bytes.data(), static_cast<unsigned long>(bytes.size()), &frame, &error))
        throw ToolError(source + ": " + error);
    return frame;
}

void check_size_fits(const FrameInspection& frame, SizeArgument size)
{
    if (frame_fits_size(frame, size.width, size.height))
        return;
    const std::string asked = std::to_string(size.width) + "x" + std::to_string(size.height);
    std::string why;
    // Odd and tiny sizes are explained before block counts are compared: 641x481 gives the same
    // counts as 640x480, so quoting them would not show why it was refused.
    if (size.width % 2 != 0 || size.height % 2 != 0)
        why = "frames have even sizes; odd pictures lose their last column or row";
    else if (size.width < 8 || size.height < 8)
        why = "frames are at least 8x8";
    else
        why = "it gives " + std::to_string(luma_blocks(size.width, size.height)) + " luma and " +
              std::to_string(chroma_blocks(size.width, size.height)) +
              " chroma blocks, the frame holds Y " + std::to_string(frame.streamBlocks[0]) +
              ", Cb " + std::to_string(frame.streamBlocks[1]) + ", Cr " +
              std::to_string(frame.streamBlocks[2]);

    const std::string misfit = size_misfit_reason(frame);
    std::string fits;
    // When misfit is empty at least one grid fits, so likely_sizes has something to put after the
    // colon.
    if (!misfit.empty()) {
        fits = "no size fits this frame: " + misfit;
    } else {
        fits = "sizes that fit:";
        for (const PictureSize& s : likely_sizes(frame, 6))
            fits += " " + std::to_string(s.width) + "x" + std::to_string(s.height);
    }
    throw ToolError("--size " + asked + " does not fit this frame (" + why + "); " + fits);
}

void write_reconstruction(const FrameInspection& frame, SizeArgument size, const std::string& path,
                          WorkerPool* pool)
{
    std::vector<unsigned char> rgb;
    if (!reconstruct_frame(frame, size.width, size.height, pool, &rgb))
        throw ToolError("no memory to decode the frame as " + std::to_string(size.width) + "x" +
                        std::to_string(size.height));
    // The line on standard output comes last: write_picture throws on failure, so a picture that
    // was not written is not reported.
    write_picture(path, rgb.data(), size.width, size.height);
    report_written(path, picture_description(path, size.width, size.height));
}
