// record: a picture file through the codec as the program's per-frame pipeline runs a camera
// frame, in memory, with the frame file written by the tool itself.

#include "tools/oculet_frame/arguments.h"
#include "tools/oculet_frame/commands.h"
#include "tools/oculet_frame/files.h"

#include "codec/codec.h"
#include "codec/frame_report.h"
#include "codec/worker_pool.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

int record(const std::vector<std::string>& args, WorkerPool*)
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
    const std::unique_ptr<WorkerPool> pool =
        make_codec_pool(parsed.has("--threads") ? threads.c_str() : nullptr);

    const Picture picture = read_picture(image);
    const std::string size = std::to_string(picture.width) + "x" + std::to_string(picture.height);
    switch (check_frame_size(picture.width, picture.height)) {
    case FRAME_SIZE_TOO_SMALL:
        throw ToolError(image + " is " + size + " pixels; a frame needs at least 8x8");
    case FRAME_SIZE_TOO_LARGE:
        throw ToolError(image + " is too large for the codec (" + size + " pixels)");
    default:
        break;
    }

    // Both outputs are claimed before any work, so that a folder that cannot take them is
    // found first, and land only once the frame is through.
    TemporaryBeside frameFile(framePath);
    std::unique_ptr<PendingPicture> decoded;
    if (!decodedPath.empty())
        decoded = std::make_unique<PendingPicture>(decodedPath);

    FrameReport report;
    report.exposure = exposure;
    // A frame the codec refuses here has run out of memory: the size was checked above.
    const auto failed = [&report, &image]() {
        print_frame_record(std::cout, report);
        return ToolError("cannot record " + image + ": out of memory");
    };
    ByteBuffer frame;
    unsigned long length = 0;
    if (encode_frame(picture.rgb.data(), picture.width, picture.height, pool.get(), &frame, &length,
                     &report) != FRAME_ENCODED)
        throw failed();
    // The record's file I/O line times the frame file as the tool writes it; the program's
    // reading it back has no counterpart here.
    const Clock::time_point start = Clock::now();
    try {
        frameFile.write(frame.get(), length);
    } catch (const ToolError&) {
        print_frame_record(std::cout, report);
        throw;
    }
    report.seconds[STAGE_FILE_IO] = std::chrono::duration<double>(Clock::now() - start).count();
    report.reached = FrameReached::ReadBack;
    if (decode_frame(frame.get(), length, report.width, report.height, pool.get(),
                     &report.reconstruction, &report) != FRAME_DECODED)
        throw failed();
    print_frame_record(std::cout, report);

    if (decoded)
        decoded->write(report.reconstruction.get(), report.width, report.height);
    frameFile.commit();
    report_written(framePath, frame_description(length));
    if (decoded)
        report_written(decodedPath, picture_description(decodedPath, report.width, report.height));
    return 0;
}

}  // namespace

const Command kRecordCommand = {
    "record",
    "run a picture file through the codec, print the frame's record, write its frame",
    "usage: oculet-frame record IMAGE [--exposure X] [--frame OUT.kwf2] [--decoded OUT.png]\n"
    "                           [--threads N]\n"
    "\n"
    "Runs a picture file (PNG, JPEG or binary PPM) through the codec as the program runs a\n"
    "camera frame, and prints the per-frame console record the program prints for it (the\n"
    "lines after the acquisition loop's frame line, timings included; the file I/O line times\n"
    "the writing of the frame file), then one line for each file written, naming it and what\n"
    "it holds.\n"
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
