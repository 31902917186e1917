// record: a picture file through the program's own per-frame pipeline, as if the camera had
// delivered it.

#include "arguments.h"
#include "commands.h"
#include "files.h"

#include "codec/frame_pipeline.h"

#include <climits>
#include <iostream>
#include <memory>
#include <string>

namespace {

// The pipeline's fault line, with the temporary frame file's name replaced by the one the
// user asked for.
std::string pipelineFailure(std::string fault, const std::string& temporary,
                            const std::string& target)
{
    for (size_t at = fault.find(temporary); at != std::string::npos;
         at = fault.find(temporary, at + target.size()))
        fault.replace(at, temporary.size(), target);
    return fault.empty() ? "the frame pipeline failed" : fault;
}

int record(const std::vector<std::string>& args)
{
    const ParsedArguments parsed =
        parse_arguments(args, {{{"--exposure", "-e"}}, {{"--frame", "-f"}}, {{"--decoded", "-d"}},
                               {{"--threads"}}});
    check_positional(parsed, 1, "record takes one picture file");
    const std::string image = parsed.positional[0];
    const double exposure = parse_number("--exposure", parsed.value("--exposure", "10000"));
    const std::string framePath = parsed.value("--frame", "frame.kwf2");
    const std::string decodedPath = parsed.value("--decoded", "");
    const std::string threads = parsed.value("--threads", "");
    use_thread_setting(parsed.has("--threads") ? threads.c_str() : nullptr);

    const Picture picture = read_picture(image);
    if (picture.width < 8 || picture.height < 8)
        throw ToolError(image + " is " + std::to_string(picture.width) + "x" +
                        std::to_string(picture.height) + " pixels; a frame needs at least 8x8");
    if (3LL * picture.width * picture.height > INT_MAX)
        throw ToolError(image + " is too large for the codec (" + std::to_string(picture.width) +
                        "x" + std::to_string(picture.height) + " pixels)");

    // The pipeline writes the frame file and reads it back by name: let it do so under a
    // temporary name, so that only a whole, checked frame reaches framePath.
    TemporaryBeside frameFile(framePath);
    std::unique_ptr<PendingPicture> decoded;
    if (!decodedPath.empty())
        decoded = std::make_unique<PendingPicture>(decodedPath);
    const FrameReport report = run_frame_pipeline(picture.rgb.data(), picture.width,
                                                  picture.height, exposure,
                                                  frameFile.path().c_str(), FramePipelineHooks());
    print_frame_record(std::cout, report);
    if (report.outcome != FrameOutcome::Shown)
        throw ToolError("cannot record " + image + ": " +
                        pipelineFailure(report.fault, frameFile.path(), framePath));

    if (decoded)
        decoded->write(report.reconstruction.get(), report.width, report.height);
    frameFile.commit();
    report_written(framePath, frame_description(report.compressedLength));
    if (decoded)
        report_written(decodedPath, picture_description(decodedPath, report.width, report.height));
    return 0;
}

} // namespace

const Command kRecordCommand = {
    "record",
    "run a picture file through the per-frame pipeline, print its record, write its frame",
    "usage: oculet-frame record IMAGE [--exposure X] [--frame OUT.kwf2] [--decoded OUT.png]\n"
    "                           [--threads N]\n"
    "\n"
    "Runs the program's per-frame pipeline on a picture file (PNG, JPEG or binary PPM) as if\n"
    "the camera had delivered it, and prints the per-frame console record the program prints\n"
    "for a camera frame (the lines after the acquisition loop's frame line, timings included),\n"
    "then one line for each file written, naming it and what it holds.\n"
    "Pictures of odd width or height are cropped by their last column or row, as the program\n"
    "crops camera frames; pictures below 8x8 pixels are refused.\n"
    "\n"
    "  -e, --exposure X      exposure time for the record's \"Exposure: \" line (default 10000)\n"
    "  -f, --frame OUT       compressed frame file, the bytes the program would write for this\n"
    "                        frame (default frame.kwf2 in the current folder)\n"
    "  -d, --decoded OUT     also write the reconstruction the program would show (.png, .ppm)\n"
    "      --threads N       threads the codec splits the frame over (default: OCULET_THREADS,\n"
    "                        else the online cores, at most 8); every count gives the same\n"
    "                        record and frame\n",
    record,
};
