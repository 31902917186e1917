// decode: a frame file back to the picture the program shows for it.

#include "tools/oculet_frame/commands.h"
#include "tools/oculet_frame/files.h"
#include "tools/oculet_frame/frame_output.h"

namespace {

int decode(const std::vector<std::string>& args, WorkerPool* pool)
{
    // The first name in each group is the key used for the lookups below.
    const ParsedArguments parsed = parse_arguments(args, {{{"--size", "-s"}}, {{"--output", "-o"}}});
    // The non-empty message makes a missing frame file an error, which is what allows
    // positional[0] to be read below.
    check_positional(parsed, 1, "decode takes one frame file");
    if (!parsed.has("--size"))
        throw UsageError("decode needs --size WIDTHxHEIGHT (oculet-frame info FRAME lists the "
                         "sizes that fit)");
    const std::string framePath = parsed.positional[0];
    const SizeArgument size = parse_size(parsed.value("--size", ""));
    // A frame file already named "shot.png" would give itself as the default output. The
    // comparison catches that, and the same path given with --output, and writes "shot.png.png"
    // instead of replacing the input.
    std::string output = parsed.value("--output", replace_ending(framePath, ".png"));
    if (output == framePath)
        output += ".png";
    // The ending is checked before the frame is read, so an unusable one costs no decoding.
    check_picture_format(output);

    const FrameInspection frame = checked_frame(read_file(framePath), framePath);
    // The size has to be matched with the frame's block counts before the reconstruction, because
    // the frame itself cannot supply it.
    check_size_fits(frame, size);
    write_reconstruction(frame, size, output, pool);
    return 0;
}

}  // namespace

const Command kDecodeCommand = {
    "decode",
    "write the picture a frame file decodes to",
    "usage: oculet-frame decode FRAME.kwf2 --size WxH [-o OUT.png]\n"
    "\n"
    "Decodes a compressed frame into the reconstruction the program shows for it. A frame does\n"
    "not carry its picture size: give it with --size (oculet-frame info lists the sizes that\n"
    "fit the frame's block counts). Pixels outside whole 8x8 tiles come out black; past column\n"
    "16*floor(W/16) or row 16*floor(H/16) the colour planes have no whole tile, so pixels there\n"
    "keep their brightness but lose their colour. Prints the file written and its format.\n"
    "\n"
    "  -s, --size WxH        the picture's width and height, e.g. 640x480\n"
    "  -o, --output OUT      picture file, format by its ending (.png, .ppm, ...);\n"
    "                        default: the frame file's name ending in .png\n",
    decode,
};
