#pragma once
// The frame file: a byte buffer written whole and read back whole, with no header or trailer
// of its own (in the program it holds the latest compressed frame, compressed_frame.h).

// Writes count bytes to path, creating the file or cutting an existing one to the new length.
// Returns false when the file cannot be opened or a write fails (the file may then be cut
// or partly written). bytes may be null when count is 0. The caller keeps the bytes.
bool write_frame_file(const char* path, const unsigned char* bytes, unsigned long count);

// write_frame_file with its result ignored: a failure leaves no trace but the file's content.
void saveFileHuffman(const char* path, unsigned char* bytes, unsigned long count);

// Reads the whole file at path into a new malloc'd buffer, owned and freed by the caller, and
// stores the number of bytes read in *count. The buffer has at least *count + 2 bytes (the
// smallest 16 * 2^k that fits), of which the first *count are the file's. A file that cannot
// be opened or read reads as empty: a valid buffer and a count of 0. Returns null, leaving
// *count alone, when no buffer large enough can be allocated.
unsigned char* loadFileHuffman(const char* path, unsigned long* count);
