#pragma once
// The frame file: a byte buffer written whole and read back whole, with no header or trailer
// of its own (in the program it holds the latest compressed frame, compressed_frame.h).

#include <fstream>

// The file that a write renamed its new file over, still open. The system lets go of a file's
// storage once its last name and its last open descriptor are gone, and for the file a rename
// replaces that costs about as much as writing the new one (on ext4 0.3 to 0.65 ms for a
// 160 KB frame). Holding it open moves that cost to release(), or to the destructor, which a
// caller may run on another thread while it goes on.
class ReplacedFile {
public:
    void release() { file_.close(); }

private:
    friend bool write_frame_file(const char*, const unsigned char*, unsigned long, ReplacedFile*);
    std::ifstream file_;
};

// Writes count bytes to path as a new file: the bytes go to path + ".tmp" in the same folder,
// which is then renamed over path, so a reader of path sees the old file or the new one, never
// a part. (Only one writer per path: a second would share the temporary name.) A path that
// is not a plain file (a device, a pipe, a link) is opened and cut as it is instead.
// Returns false, with errno set, when the file cannot be made or a write fails; path is then
// unchanged (written through: may be cut or partly written). bytes may be null when count is
// 0. The caller keeps the bytes. With replaced given, the file that path named before is kept
// there, open, for the caller to let go of.
bool write_frame_file(const char* path, const unsigned char* bytes, unsigned long count,
                      ReplacedFile* replaced = nullptr);

// write_frame_file with its result ignored: a failure leaves no trace but the file's content.
void saveFileHuffman(const char* path, unsigned char* bytes, unsigned long count);

// Reads the whole file at path into a new malloc'd buffer, owned and freed by the caller, and
// stores the number of bytes read in *count. The buffer has at least *count + 2 bytes (the
// smallest 16 * 2^k that fits), of which the first *count are the file's. A file that cannot
// be opened or read reads as empty: a valid buffer and a count of 0. Returns null, leaving
// *count alone, when no buffer large enough can be allocated.
unsigned char* loadFileHuffman(const char* path, unsigned long* count);
