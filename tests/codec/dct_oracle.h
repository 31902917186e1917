#pragma once
// Independent evaluations of the fast DCT kernels' rules, written plainly (loops over the
// groups and classes), and the exact transforms in double. The tests compare the kernels with
// these bit for bit (the rules) or within the stated bounds (the exact transforms).

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <utility>

namespace dct_oracle {

// The rounded weights as the tables print them: printed_weight[k][l] = cos(k pi/16) *
// cos(l pi/16) rounded to five decimals; row 0 holds the single cosines, [0][0] is 1.
constexpr double printed_weight[8][8] = {
    {1, 0.98079, 0.92388, 0.83147, 0.70711, 0.55557, 0.38268, 0.19509},
    {0.98079, 0.96194, 0.90613, 0.81549, 0.69352, 0.54490, 0.37533, 0.19134},
    {0.92388, 0.90613, 0.85355, 0.76818, 0.65328, 0.51328, 0.35355, 0.18024},
    {0.83147, 0.81549, 0.76818, 0.69134, 0.58794, 0.46194, 0.31819, 0.16221},
    {0.70711, 0.69352, 0.65328, 0.58794, 0.5, 0.39285, 0.2706, 0.13795},
    {0.55557, 0.5449, 0.51328, 0.46194, 0.39285, 0.30866, 0.21261, 0.10839},
    {0.38268, 0.37533, 0.35355, 0.31819, 0.2706, 0.21261, 0.14645, 0.07466},
    {0.19509, 0.19134, 0.18024, 0.16221, 0.13795, 0.10839, 0.07466, 0.03806},
};

inline double scale(int u, int v)
{
    return u == 0 && v == 0 ? 0.125 : (u == 0 || v == 0 ? 0.176777 : 0.25);
}

// cos((2p+1) w pi/16) = sign * cos(index pi/16), found numerically from the cosine itself.
struct Term {
    int index;
    int sign;
};
inline Term term(int p, int w)
{
    const double pi = std::acos(-1.0);
    const double c = std::cos((2 * p + 1) * w * pi / 16);
    return {static_cast<int>(std::lround(std::acos(std::fabs(c)) * 16 / pi)), c < 0 ? -1 : 1};
}

using Pair = std::pair<int, int>;  // unordered cosine index pair, smaller first
inline Pair pair_of(int a, int b) { return {std::min(a, b), std::max(a, b)}; }
inline double weight(Pair p) { return printed_weight[p.first][p.second]; }

// The forward rule: per coefficient, integer group sums by index pair, products by the rounded
// weight added in ascending weight order, times the scale, rounded to float.
inline void forward_by_rule(const unsigned char* s, float* F)
{
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v) {
            std::map<Pair, int> group_sum;
            for (int x = 0; x < 8; ++x)
                for (int y = 0; y < 8; ++y) {
                    const Term a = term(x, u), b = term(y, v);
                    group_sum[pair_of(a.index, b.index)] += a.sign * b.sign * s[8 * x + y];
                }
            std::multimap<double, int> by_weight;
            for (const auto& [p, sum] : group_sum)
                by_weight.emplace(weight(p), sum);
            double total = 0.0;
            for (const auto& [w, sum] : by_weight)
                total += static_cast<double>(sum) * w;
            F[8 * u + v] = static_cast<float>(total * scale(u, v));
        }
}

// The inverse rule: per output, class sums in double rounded once to float, the 35 non-DC
// ones times their constants added in ascending constant order, the DC class sum last,
// truncated with saturation.
inline void inverse_by_rule(const float* F, int* out)
{
    for (int x = 0; x < 8; ++x)
        for (int y = 0; y < 8; ++y) {
            std::map<Pair, double> class_sum;
            for (int u = 0; u < 8; ++u)
                for (int v = 0; v < 8; ++v) {
                    const Term a = term(x, u), b = term(y, v);
                    class_sum[pair_of(a.index, b.index)] +=
                        a.sign * b.sign * scale(u, v) * static_cast<double>(F[8 * u + v]);
                }
            std::multimap<double, float> by_constant;
            for (const auto& [p, sum] : class_sum)
                if (p != Pair{0, 0})
                    by_constant.emplace(weight(p), static_cast<float>(sum));
            double value = 0.0;
            for (const auto& [k, sum] : by_constant)
                value += static_cast<double>(sum) * k;
            value += static_cast<double>(static_cast<float>(class_sum[{0, 0}]));
            out[8 * x + y] = value >= 2147483647.0    ? INT_MAX
                             : value <= -2147483648.0 ? INT_MIN
                                                      : static_cast<int>(value);
        }
}

// The exact orthonormal 8x8 DCT-II and its inverse, in double.
inline double basis(int p, int w)
{
    const double pi = std::acos(-1.0);
    return (w == 0 ? std::sqrt(1.0 / 8) : 0.5) * std::cos((2 * p + 1) * w * pi / 16);
}

inline void exact_forward(const unsigned char* s, double* F)
{
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v) {
            double sum = 0;
            for (int x = 0; x < 8; ++x)
                for (int y = 0; y < 8; ++y)
                    sum += s[8 * x + y] * basis(x, u) * basis(y, v);
            F[8 * u + v] = sum;
        }
}

inline void exact_inverse(const float* F, double* f)
{
    for (int x = 0; x < 8; ++x)
        for (int y = 0; y < 8; ++y) {
            double sum = 0;
            for (int u = 0; u < 8; ++u)
                for (int v = 0; v < 8; ++v)
                    sum += F[8 * u + v] * basis(x, u) * basis(y, v);
            f[8 * x + y] = sum;
        }
}

}  // namespace dct_oracle
