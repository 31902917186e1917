#pragma once
// What the console record shows of a plane's first tile (tile (0, 0)), as the block encoder and
// decoder hand it back (block_codec.h, and its pieces in block_columns.h); frame_report.h
// prints it.

// The encoder's view of a plane's first tile (tile (0, 0)).
struct FirstTileEncoding {
    bool present = false;         // false when the plane holds no tile; the rest is then unset
    unsigned char pixels[64];     // the gathered block: pixels[8a + b] = sample (row b, column a)
    float coefficients[64];       // its transform, natural order
    float quantised[64];          // coefficient / divisor, zig-zag order
    bool firstAcWritten = false;  // zig-zag position 1 was written (the block's L is above 1)
    float firstAc;                // its value after the range rules (clamped, 120 -> 119)
    signed char firstAcByte;      // the byte written for it
};

// The decoder's view of a plane's first tile.
struct FirstTileDecoding {
    bool present = false;      // false when the plane holds no tile or the stream is empty
    float coefficients[64];    // dequantised, natural order
    unsigned char pixels[64];  // clamped samples: pixels[8r + c] is sample (row c, column r)
};
