#pragma once
// RGB8 frame -> the three coefficient streams of its frame container (container.h), the
// block encoder's work split over the program's worker pool.

class WorkerPool;

// Encodes every whole tile of the Y, Cb and Cr planes of an RGB8 frame of width x height pixels
// (both even; rows stride bytes apart) into container + 12, one stream after the other, and
// stores their lengths in lengths[0..2]. The planes are read straight from the RGB rows, with
// rgb_to_ycbcr's samples (colour.h), so no plane is written. container must hold
// 3 * width * height bytes; all of it may be written. The header is left to the caller. Writes
// the encoder's first-tile logs and the line "- byte length: N B" (the container's length up
// to the end of the Y stream) to std::cout, in that order, as dct_full_image on each plane in
// turn would. pool may be null (everything runs on this thread); the bytes and the log are the
// same for every pool. quant as for dct_full_image. Needs no buffer of its own.
void encode_frame_container(const unsigned char* rgb, long long stride, int width, int height,
                            const int* quant, WorkerPool* pool, unsigned char* container,
                            unsigned long lengths[3]);
