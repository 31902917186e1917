// Fast 8x8 inverse DCT, table driven.
//
// Output f(x, y) = sum over u, v of P(u, v) * F(u, v) * cos((2x+1) u pi/16) * cos((2y+1) v pi/16),
// with the prescale P = 0.125 for (0, 0), 0.176777 when one of u, v is 0, and 0.25 otherwise.
// Each cosine is +-cos(k pi/16) for a cosine index k in 0..7, so at a given output every
// coefficient falls into the class of its unordered index pair {k, l}: 36 classes, of one or two
// members, whose cosine product is the same up to sign. The kernel therefore:
//   1. forms each class sum (members' sign * P * F products in double, the two added in double)
//      and rounds it once to float. A class sum serves every output that has the same members
//      with the same signs; over a block there are 387 distinct signed sums (with the DC term),
//      and since negation is exact, each is computed once up to sign;
//   2. per output, multiplies the 35 class sums other than {0, 0} by their class constants
//      K{k, l} = cos(k pi/16) cos(l pi/16) rounded to five decimals, adds the products in double
//      in ascending order of K, and adds the {0, 0} sum (DC * 0.125) last;
//   3. truncates toward zero to a 32-bit integer, saturating at the limits.
// These steps fix the result to the bit. Against the exact transform the weight of each
// coefficient is off by less than 1.3e-6.
//
// The tables of step 1 and 2 (which coefficients, signs and prescales make each class sum, and
// which signed sum each output takes for each class) are built once, on the first call.

#include "codec/dct.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <tuple>
#include <vector>

namespace {

// K{k, l} = cos(k pi/16) * cos(l pi/16), rounded once to five decimals; K{0, 0} is never used as
// a multiplier (the DC class sum is added as it is).
constexpr double class_constant[8][8] = {
    {1.0,     0.98079, 0.92388, 0.83147, 0.70711, 0.55557, 0.38268, 0.19509},
    {0.98079, 0.96194, 0.90613, 0.81549, 0.69352, 0.54490, 0.37533, 0.19134},
    {0.92388, 0.90613, 0.85355, 0.76818, 0.65328, 0.51328, 0.35355, 0.18024},
    {0.83147, 0.81549, 0.76818, 0.69134, 0.58794, 0.46194, 0.31819, 0.16221},
    {0.70711, 0.69352, 0.65328, 0.58794, 0.50000, 0.39285, 0.27060, 0.13795},
    {0.55557, 0.54490, 0.51328, 0.46194, 0.39285, 0.30866, 0.21261, 0.10839},
    {0.38268, 0.37533, 0.35355, 0.31819, 0.27060, 0.21261, 0.14645, 0.07466},
    {0.19509, 0.19134, 0.18024, 0.16221, 0.13795, 0.10839, 0.07466, 0.03806},
};

constexpr int class_count = 35;  // classes other than {0, 0}
constexpr int max_sums = 256;    // bound on the distinct class sums (there are 193)

struct Member {
    int index;      // natural index 8u + v of the coefficient
    double factor;  // sign * P(u, v)
};

struct ClassSum {
    Member first;
    Member second;  // unused when pair is false
    bool pair;
};

struct Tables {
    std::vector<ClassSum> sums;        // distinct class sums, up to sign
    double constant[class_count];      // ascending class constants
    int term[class_count][64];         // [class][output]: 2 * sum, + 1 if negated
};

Tables build_tables()
{
    Tables t;
    // The 35 classes {k, l}, k <= l, other than {0, 0}, in ascending order of their constant.
    std::vector<std::pair<int, int>> classes;
    for (int k = 0; k < 8; ++k)
        for (int l = k; l < 8; ++l)
            if (k != 0 || l != 0)
                classes.emplace_back(k, l);
    std::sort(classes.begin(), classes.end(), [](auto a, auto b) {
        return class_constant[a.first][a.second] < class_constant[b.first][b.second];
    });
    int class_of[8][8];
    for (int c = 0; c < class_count; ++c) {
        t.constant[c] = class_constant[classes[c].first][classes[c].second];
        class_of[classes[c].first][classes[c].second] = c;
    }

    std::map<std::tuple<int, int, int>, int> known;  // (first index, second index, sign) -> sum
    for (int x = 0; x < 8; ++x) {
        for (int y = 0; y < 8; ++y) {
            std::vector<std::pair<Member, int>> members[class_count];  // member, sign
            for (int u = 0; u < 8; ++u) {
                for (int v = 0; v < 8; ++v) {
                    if (u == 0 && v == 0)
                        continue;
                    const DctCosineTerm a = dct_cosine_term(x, u);
                    const DctCosineTerm b = dct_cosine_term(y, v);
                    const int c = class_of[std::min(a.index, b.index)][std::max(a.index, b.index)];
                    members[c].push_back({{8 * u + v, dct_scale(u, v)}, a.sign * b.sign});
                }
            }
            for (int c = 0; c < class_count; ++c) {
                // Members come in ascending natural index; the sum is kept with its first
                // member positive, and the output takes it negated where needed.
                const auto& m = members[c];
                const bool negated = m[0].second < 0;
                const bool pair = m.size() == 2;
                const int relative_sign = pair ? m[0].second * m[1].second : 0;
                const auto key = std::make_tuple(m[0].first.index, pair ? m[1].first.index : -1,
                                                 relative_sign);
                auto [it, added] = known.emplace(key, static_cast<int>(t.sums.size()));
                if (added) {
                    ClassSum s{m[0].first, pair ? m[1].first : Member{0, 0.0}, pair};
                    s.second.factor *= relative_sign;
                    t.sums.push_back(s);
                }
                t.term[c][8 * x + y] = 2 * it->second + (negated ? 1 : 0);
            }
        }
    }
    if (t.sums.size() > max_sums)
        std::abort();  // cannot happen: the rules above give a fixed, smaller count
    return t;
}

int truncate_saturated(double value)
{
    if (value >= 2147483648.0)
        return INT_MAX;
    if (value > -2147483649.0)
        return static_cast<int>(value);
    return value != value ? 0 : INT_MIN;  // NaN gives 0
}

}  // namespace

void compute_faster_inv_DCT(const float* coefficients, int* out, int /*N: always 8*/)
{
    static const Tables tables = build_tables();
    float signed_sums[2 * max_sums];
    const int sum_count = static_cast<int>(tables.sums.size());
    for (int s = 0; s < sum_count; ++s) {
        const ClassSum& c = tables.sums[s];
        double sum = static_cast<double>(coefficients[c.first.index]) * c.first.factor;
        if (c.pair)
            sum = sum + static_cast<double>(coefficients[c.second.index]) * c.second.factor;
        const float rounded = static_cast<float>(sum);
        signed_sums[2 * s] = rounded;
        signed_sums[2 * s + 1] = -rounded;
    }
    const double dc = static_cast<float>(static_cast<double>(coefficients[0]) * 0.125);

    // Class after class, all 64 outputs at once: each output's additions stay in ascending order
    // of the constant, and the 64 independent sums keep the adder busy.
    double value[64];
    for (int n = 0; n < 64; ++n)
        value[n] = static_cast<double>(signed_sums[tables.term[0][n]]) * tables.constant[0];
    for (int c = 1; c < class_count; ++c) {
        const int* term = tables.term[c];
        const double constant = tables.constant[c];
        for (int n = 0; n < 64; ++n)
            value[n] = value[n] + static_cast<double>(signed_sums[term[n]]) * constant;
    }
    for (int n = 0; n < 64; ++n)
        out[n] = truncate_saturated(value[n] + dc);
}
