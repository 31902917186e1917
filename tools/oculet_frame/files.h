#pragma once
// Files of oculet-frame: pictures in, pictures and frames out. Every output is written to a
// temporary name in its target folder and renamed into place only when it is whole, so a
// failure never leaves a partial file and never spoils the file it would have replaced.
// Failures throw ToolError with a one-line message naming the file.

#include <memory>
#include <string>
#include <vector>

class QSaveFile;

// An RGB8 picture, rows without gaps.
struct Picture {
    std::vector<unsigned char> rgb;
    int width = 0;
    int height = 0;
};

// Reads a picture file (PNG, JPEG, binary PPM, whatever the image plugins read).
Picture read_picture(const std::string& path);

// The whole content of a file.
std::vector<unsigned char> read_file(const std::string& path);

// Throws unless a picture can be written to path in the format its ending names.
void check_picture_format(const std::string& path);

// Writes rgb (width x height RGB8) in the format named by the path's ending (.png, .ppm, ...).
void write_picture(const std::string& path, const unsigned char* rgb, int width, int height);

// A picture file claimed before its content exists, so that a folder that cannot take it is
// found before any work is done: its temporary is made at once, and write() fills it and
// renames it into place. Dropped without write(), it leaves nothing behind.
class PendingPicture {
public:
    explicit PendingPicture(const std::string& path);
    ~PendingPicture();
    PendingPicture(const PendingPicture&) = delete;
    PendingPicture& operator=(const PendingPicture&) = delete;

    void write(const unsigned char* rgb, int width, int height);

private:
    std::string path_;
    std::unique_ptr<QSaveFile> file_;
};

// Writes bytes to path.
void write_file(const std::string& path, const unsigned char* bytes, size_t count);

// The line a command prints on standard output for each file it wrote: "PATH: WHAT".
void report_written(const std::string& path, const std::string& what);

// What a picture written to path holds, for that line, by the format its ending names:
// "JPEG picture, 640x480".
std::string picture_description(const std::string& path, int width, int height);

// For a compressed frame of count bytes: "compressed frame, 676 bytes".
std::string frame_description(size_t count);

// path with its last ending replaced by `ending` ("frame.kwf2" -> "frame.png"); the folder part
// is kept.
std::string replace_ending(const std::string& path, const std::string& ending);

// A file claimed before its content exists, as a temporary beside the target path, so that a
// folder that cannot take it is found before any work is done. write() fills it, commit()
// renames it over the target; otherwise it is removed when the object dies.
class TemporaryBeside {
public:
    explicit TemporaryBeside(const std::string& target);
    ~TemporaryBeside();
    TemporaryBeside(const TemporaryBeside&) = delete;
    TemporaryBeside& operator=(const TemporaryBeside&) = delete;

    void write(const unsigned char* bytes, size_t count);
    void commit();

private:
    std::string target_;
    std::string path_;
    bool committed_ = false;
};
