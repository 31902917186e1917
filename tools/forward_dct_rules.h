#pragma once
// The rules of the unrolled 8x8 forward DCT (codec/dct_forward.cpp), and the writer that turns
// them into that file and into its four- and eight-tile twins (codec/dct_forward_x4.cpp,
// codec/dct_forward_x8.cpp). Used by
// tools/gen_forward_dct and by the test that checks the committed files against what the rules
// give now.
//
// For coefficient F(u, v) the weight of sample s(x, y) is Cu(x) * Cv(y), with C0 = 1 and
// Ck(p) = cos((2p+1) k pi / 16) = sign * cos(index pi / 16) for a cosine index 0..7. Samples are
// grouped by the unordered pair of cosine indices {index(x, u), index(y, v)}, that is by the
// magnitude of their weight; a group's sum adds each sample with the sign of its weight. The
// cosine index and sign and the scale of each coefficient are codec/dct.h's dct_cosine_term and
// dct_scale.

#include <array>
#include <iosfwd>
#include <string>
#include <vector>

namespace forward_dct_rules {

// cos(k pi / 16) * cos(l pi / 16) rounded once to five decimals; k, l in 0..7.
double rounded_weight(int k, int l);

// Signs of the eight positions along one index (+1, -1 or 0).
using Pattern = std::array<int, 8>;

// The samples (x, y) with pattern x[x] * y[y] != 0, each with the sign x[x] * y[y].
struct Rectangle {
    Pattern x, y;
};

struct SignedSet {
    std::array<int, 64> sign;           // +1, -1 or 0 for sample 8x + y
    std::string name;                   // the temporary that holds its sum (see write_kernel)
    std::vector<Rectangle> rectangles;  // one or two disjoint rectangles whose signs make sign
};

struct Product {
    int set;        // index into Plan::sets
    double weight;  // rounded_weight of the group's index pair
};

struct Coefficient {
    int u, v;
    double scale;
    std::vector<Product> products;  // ascending weight: the order of the additions
};

struct Plan {
    std::vector<SignedSet> sets;            // distinct signed sets, in order of first use
    std::vector<Coefficient> coefficients;  // natural order 8u + v
};

Plan make_plan();

// Writes the whole generated source file, banner included.
void write_kernel(std::ostream& out, const Plan& plan);

// Writes the four-tile kernel's source file (compute_faster_DCT_x4): the same products in the
// same order on vector lanes, the group sums formed by butterflies over rows and then columns.
void write_kernel_x4(std::ostream& out, const Plan& plan);

// The same on eight tiles (compute_faster_DCT_x8, codec/dct_forward_x8.cpp), one of the wide
// kernels (codec/kernels.h).
void write_kernel_x8(std::ostream& out, const Plan& plan);

}  // namespace forward_dct_rules
