#pragma once
// RGB8 frame -> the three coefficient streams of its frame container (container.h), the
// block encoder's work split over a worker pool. encode_frame (codec.h) is built on it.

class WorkerPool;
struct ByteCounts;
struct FirstTileEncoding;

// Encodes every whole tile of the Y, Cb and Cr planes of an RGB8 frame of width x height pixels
// (both even; rows stride bytes apart) into container after its header (container.h), one
// stream after the other, and stores their lengths in lengths[0..2]. The header is left to the
// caller. The planes are read straight from the RGB rows, with rgb_to_ycbcr's samples
// (colour.h), so no plane is written. container must hold 3 * width * height bytes; all of it
// may be written. With first_tiles (three entries: Y, Cb, Cr), each plane's first tile is
// stored there as dct_full_image stores it. pool may be null (everything runs on this thread);
// the bytes are the same for every pool. quant as for dct_full_image. Allocates only a length
// per block column and the list of ranges (and with counts the stripes' counts), and throws
// std::bad_alloc when they cannot be had. With counts, the streams' bytes are counted there in
// stripes for huffman_compress_counted (byte_counts.h), with pool as they are coded; the first
// stripe starts at the header, whose bytes are the caller's to add before counts->add_up().
void encode_frame_container(const unsigned char* rgb, long long stride, int width, int height,
                            const int* quant, WorkerPool* pool, unsigned char* container,
                            unsigned long lengths[3], FirstTileEncoding* first_tiles,
                            ByteCounts* counts = nullptr);
