#pragma once
// The way back from a decompressed frame container to the picture: its three planes, and the
// planes to RGB8. decode_frame (codec.h) is built on them; the command-line tool decodes the
// containers it has inspected with them.

struct FirstTileDecoding;
class WorkerPool;

// Reads the container's header into the three stream lengths and checks that the streams
// lie within the container's length bytes (the header alone trusts them). False when the
// container is shorter than its header or than the streams it announces.
bool read_container_streams(const unsigned char* container, unsigned long length,
                            unsigned long* yLength, unsigned long* cbLength,
                            unsigned long* crLength);

// Decodes the three streams of a checked container into the planes of a width x height
// frame (width and height even): y holds width*height samples, cb and cr (width/2)*(height/2).
// Every sample is written: those outside whole tiles, and those of the tiles after the end of
// a stream that runs out, are 0 (luma) and 128 (chroma), so they come out black and
// uncoloured. With first_tiles (three entries: Y, Cb, Cr), each plane's first decoded tile is
// stored there (block_codec.h). With a pool, bands of tile rows of the three planes are
// decoded side by side, with the same results.
void decode_container_planes(const unsigned char* container, unsigned long yLength,
                             unsigned long cbLength, unsigned long crLength, int width, int height,
                             int* quant, unsigned char* y, unsigned char* cb, unsigned char* cr,
                             FirstTileDecoding* first_tiles = nullptr, WorkerPool* pool = nullptr);

// decode_container_planes with the program's quantisation table, then the planes to RGB8: the
// reconstruction the per-frame pipeline shows, into rgb (3 * width * height bytes, rows without
// gaps). The planes are allocated here and freed before the return; pool as for
// decode_container_planes. Returns false, with rgb untouched, when memory runs out.
bool decode_container_rgb(const unsigned char* container, unsigned long yLength,
                          unsigned long cbLength, unsigned long crLength, int width, int height,
                          unsigned char* rgb, WorkerPool* pool = nullptr);
