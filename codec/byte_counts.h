#pragma once
// The byte histogram of a compressed frame's input, counted once per frame in the stripes that
// huffman_compress_split codes side by side: their sum gives the frame's code, and each
// stripe's own counts give its place in the code bits. Internal to the codec (the frame
// encoder and compressed_frame.cpp).

#include <memory>
#include <vector>

class WorkerPool;

struct ByteCounts {
    int stripes = 0;
    std::unique_ptr<unsigned long[]> perStripe;  // 256 counts per stripe, stripe after stripe
    unsigned long total[256] = {};               // the whole input's
    // Where each stripe starts, when the stripes were cut where the input was made (the frame
    // encoder's ranges of block columns) rather than evenly; empty for even stripes.
    std::vector<unsigned long> starts;

    // Where stripe k of an input of length bytes starts; stripe k ends where k + 1 starts.
    unsigned long stripe_start(unsigned long length, int k) const
    {
        if (k == stripes)
            return length;
        return starts.empty() ? length / stripes * k : starts[k];
    }

    // Sets total to the sum of the stripes' counts.
    void add_up();
};

// Counts bytes into four tables in turn, span after span, and adds them to a stripe's counts
// at the end: with one table, a run of one value (a container holds long runs of zero bytes)
// makes every increment wait for the one before it to be stored.
class ByteTally {
public:
    void add(const unsigned char* from, const unsigned char* end);
    void add_to(unsigned long* counts) const;

private:
    unsigned long tables_[4][256] = {};
};

// Cuts length bytes of input into stripes (one for a short input, else a few per worker of
// pool) and counts their bytes side by side. False, with *counts unusable, when memory runs
// out.
bool count_bytes(const unsigned char* input, unsigned long length, WorkerPool* pool,
                 ByteCounts* counts);

// huffman_compress_split on input whose bytes count_bytes counted over the same pool: the same
// frame, without reading the input for its histogram again. Returns null as huffman_compress.
unsigned char* huffman_compress_counted(const unsigned char* input, unsigned long length,
                                        const unsigned int* lengths, const unsigned long* codebook,
                                        const ByteCounts& counts, WorkerPool* pool,
                                        unsigned long* outLength);
