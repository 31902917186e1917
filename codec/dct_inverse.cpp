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
#include "codec/simd.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

namespace {

// K{k, l} = cos(k pi/16) * cos(l pi/16), rounded once to five decimals; K{0, 0} is never used as
// a multiplier (the DC class sum is added as it is).
constexpr double class_constant[8][8] = {
    {1.0, 0.98079, 0.92388, 0.83147, 0.70711, 0.55557, 0.38268, 0.19509},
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
    std::vector<ClassSum> sums;    // distinct class sums, up to sign
    double constant[class_count];  // ascending class constants
    int term[class_count][64];     // [class][output]: 2 * sum, + 1 if negated
};

// The 35 classes {k, l}, k <= l, other than {0, 0}, in ascending order of their constant; the
// class of cosine indices a, b is ClassOrder::of[min][max].
struct ClassOrder {
    std::pair<int, int> classes[class_count];
    int of[8][8];
};

ClassOrder order_classes()
{
    ClassOrder order{};
    std::vector<std::pair<int, int>> classes;
    for (int k = 0; k < 8; ++k)
        for (int l = k; l < 8; ++l)
            if (k != 0 || l != 0)
                classes.emplace_back(k, l);
    std::sort(classes.begin(), classes.end(), [](auto a, auto b) {
        return class_constant[a.first][a.second] < class_constant[b.first][b.second];
    });
    for (int c = 0; c < class_count; ++c) {
        order.classes[c] = classes[c];
        order.of[classes[c].first][classes[c].second] = c;
    }
    return order;
}

Tables build_tables()
{
    Tables t;
    const ClassOrder order = order_classes();
    const auto& class_of = order.of;
    for (int c = 0; c < class_count; ++c)
        t.constant[c] = class_constant[order.classes[c].first][order.classes[c].second];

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
                const auto key =
                    std::make_tuple(m[0].first.index, pair ? m[1].first.index : -1, relative_sign);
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

// The same kernel, four outputs on vector lanes and zero class sums left out.
//
// Outputs (x, y), (x, 7 - y), (7 - x, y) and (7 - x, 7 - y), x and y in 0..3, make one of 16
// groups: cos((2(7 - p) + 1) w pi/16) = (-1)^w cos((2p + 1) w pi/16), so at the four outputs
// every coefficient falls into the same class, with a sign per output. A group is computed on
// four lanes: each class sum from its one or two members (the member products in double, signed
// per lane, added, rounded to float), times the class constant, added to the lane's total in
// ascending order of the constant, the DC class sum last: per lane exactly step 1 to 3 above.
//
// Leaving out a class whose sum is zero does not change the result. The sum is then +0 or -0,
// and so is its product with the (positive) constant; adding a zero to a total changes nothing
// but, when the total is itself zero, the sign of that zero; and the truncation maps both zeros
// to 0. So the lane total with the zero terms left out (and started from +0 rather than from
// its first product) equals the full one, or both are zeros, at every step, and the integer
// results agree; this holds for infinite and NaN totals too. A class sum is certainly zero when
// its members are: the caller's mask names the coefficients that may be non-zero, and a group
// takes only the classes that hold one of them, in their ascending order. A block with only a
// DC coefficient costs one truncation; a dense one takes all 35 classes in every group, in the
// dense form below. On x86-64 with AVX2 a decoder block of a photograph costs about 700
// instructions on average and a dense block about 6 600, against about 17 500 for the table
// loop above.

namespace {

constexpr int group_count = 16;
constexpr int zero_member = 64;  // the index of a slot that holds 0, the second member of a
                                 // one-member class

struct GroupClass {
    unsigned char member[2];  // natural indices 8u + v (zero_member when there is one)
    unsigned char sign[2];    // the members' lane signs, an index into lane_signs
};

struct GroupTables {
    GroupClass entry[group_count][class_count];          // [group][class, ascending constant]
    unsigned short offset[group_count][class_count][4];  // the entry as byte offsets: members
                                                         // into the products, signs into
                                                         // lane_signs
    v4di class_bit[64][group_count / 4];                 // [coefficient][g / 4][g % 4]: bit of
                                                         // its class in group g
    int output[group_count][4];                          // [group][lane]: output index 8x + y
    double constant[class_count];                        // ascending
    double prescale[64];                                 // P(u, v); 0.125 for the DC
    v4d lane_signs[16];                                  // bit L of the index: lane L negative
};

GroupTables build_group_tables()
{
    GroupTables t{};
    const ClassOrder order = order_classes();
    for (int c = 0; c < class_count; ++c)
        t.constant[c] = class_constant[order.classes[c].first][order.classes[c].second];
    for (int n = 0; n < 64; ++n)
        t.prescale[n] = dct_scale(n / 8, n % 8);
    for (int code = 0; code < 16; ++code)
        for (int lane = 0; lane < 4; ++lane)
            t.lane_signs[code][lane] = (code >> lane & 1) ? -1.0 : 1.0;

    for (int g = 0; g < group_count; ++g) {
        const int x0 = g / 4, y0 = g % 4;
        const int xs[4] = {x0, x0, 7 - x0, 7 - x0};
        const int ys[4] = {y0, 7 - y0, y0, 7 - y0};
        for (int lane = 0; lane < 4; ++lane)
            t.output[g][lane] = 8 * xs[lane] + ys[lane];
        int members[class_count] = {};
        for (int c = 0; c < class_count; ++c)
            t.entry[g][c] = {{zero_member, zero_member}, {0, 0}};
        for (int n = 1; n < 64; ++n) {
            const int u = n / 8, v = n % 8;
            int sign_code = 0;
            int c = -1;
            for (int lane = 0; lane < 4; ++lane) {
                const DctCosineTerm a = dct_cosine_term(xs[lane], u);
                const DctCosineTerm b = dct_cosine_term(ys[lane], v);
                const int lane_class =
                    order.of[std::min(a.index, b.index)][std::max(a.index, b.index)];
                if (lane > 0 && lane_class != c)
                    std::abort();  // cannot happen: the four outputs share every class
                c = lane_class;
                if (a.sign * b.sign < 0)
                    sign_code |= 1 << lane;
            }
            if (members[c] == 2)
                std::abort();  // cannot happen: a class has one or two members
            t.entry[g][c].member[members[c]] = static_cast<unsigned char>(n);
            t.entry[g][c].sign[members[c]] = static_cast<unsigned char>(sign_code);
            ++members[c];
            t.class_bit[n][g / 4][g % 4] = 1ll << c;
        }
        for (int c = 0; c < class_count; ++c) {
            const GroupClass& e = t.entry[g][c];
            unsigned short* offset = t.offset[g][c];
            for (int m = 0; m < 2; ++m) {
                offset[m] = static_cast<unsigned short>(e.member[m] * sizeof(double));
                offset[2 + m] = static_cast<unsigned short>(e.sign[m] * sizeof(v4d));
            }
        }
    }
    return t;
}

const GroupTables& group_tables()
{
    static const GroupTables tables = build_group_tables();
    return tables;
}

// The dense form of the groups. Outputs (x, y) and (7 - x, 7 - y), lanes 0 and 3 of a group,
// take every class sum from the same members with the same relative sign, so up to the sign of
// the whole sum: s0 * A0 + s1 * A1 = s0 * (A0 + s0 * s1 * A1) exactly, as rounding is symmetric
// about zero; likewise lanes 1 and 2. A dense block therefore computes each distinct sum
// A0 +- A1 once, rounded to float and widened back, and a group's class then costs two loads of
// sums and one product with the lanes' signed class constants:
// sum * (s * K) = s * (sum * K) exactly. The lane sums differ from the group form's at most in
// the sign of a zero (a one-member class adds +0 there), which the argument above shows cannot
// change a result.
constexpr int max_dense_sums = 256;  // bound on the distinct sums, padded to a multiple of 4
constexpr int negated_member = 65;   // member[negated_member + n] = -member[n]

typedef double v2d __attribute__((vector_size(16)));

struct DenseTables {
    // [g % 4][class][g / 4]: the sums of lanes 0 and 3 and of lanes 1 and 2 of group g, as
    // byte offsets into the sums, and the class constant signed per lane, lanes in the order
    // 0, 3, 1, 2.
    unsigned short pair[group_count / 4][class_count][4][2];
    v4d factor[group_count / 4][class_count][4];
    unsigned char first[max_dense_sums];   // sum = member[first] + member[second]
    unsigned char second[max_dense_sums];  // (negated_member + n for a negated second member)
    int sum_count;                         // a multiple of 4
};

DenseTables build_dense_tables()
{
    const GroupTables& groups = group_tables();
    DenseTables t{};
    std::map<std::pair<int, int>, int> known;  // (first, second member slot) -> sum
    auto sum_of = [&t, &known](int first, int second) {
        auto [it, added] = known.emplace(std::make_pair(first, second), t.sum_count);
        if (added) {
            if (t.sum_count == max_dense_sums)
                std::abort();  // cannot happen: there are fewer than 200
            t.first[t.sum_count] = static_cast<unsigned char>(first);
            t.second[t.sum_count] = static_cast<unsigned char>(second);
            ++t.sum_count;
        }
        return it->second;
    };
    for (int g = 0; g < group_count; ++g) {
        for (int c = 0; c < class_count; ++c) {
            const GroupClass& e = groups.entry[g][c];
            const v4d& s0 = groups.lane_signs[e.sign[0]];
            const v4d& s1 = groups.lane_signs[e.sign[1]];
            int slot[4];  // per lane, the second member's slot for the sum with A0 positive
            for (int lane = 0; lane < 4; ++lane)
                slot[lane] = e.member[1] == zero_member || s0[lane] * s1[lane] > 0
                                 ? e.member[1]
                                 : negated_member + e.member[1];
            if (slot[0] != slot[3] || slot[1] != slot[2])
                std::abort();  // cannot happen: mirrored outputs share their sums
            unsigned short* pair = t.pair[g % 4][c][g / 4];
            pair[0] = static_cast<unsigned short>(sum_of(e.member[0], slot[0]) * sizeof(v2d));
            pair[1] = static_cast<unsigned short>(sum_of(e.member[0], slot[1]) * sizeof(v2d));
            const double k = groups.constant[c];
            t.factor[g % 4][c][g / 4] = v4d{s0[0] * k, s0[3] * k, s0[1] * k, s0[2] * k};
        }
    }
    while (t.sum_count % 4 != 0) {  // padding: zero sums, never read
        t.first[t.sum_count] = zero_member;
        t.second[t.sum_count] = zero_member;
        ++t.sum_count;
    }
    return t;
}

const DenseTables& dense_tables()
{
    static const DenseTables tables = build_dense_tables();
    return tables;
}

// truncate_saturated on four lanes.
inline v4si truncate_saturated(const v4d& total)
{
    v4d value = total;
    const v4d low = {-2147483648.0, -2147483648.0, -2147483648.0, -2147483648.0};
    const v4d high = {2147483647.0, 2147483647.0, 2147483647.0, 2147483647.0};
    const v4d zero = {0.0, 0.0, 0.0, 0.0};
    value = select(value == value, value, zero);  // NaN gives 0
    value = select(value < low, low, value);
    value = select(value > high, high, value);
    return truncate(value);
}

// The kernel's outputs as compute_faster_inv_DCT gives them.
struct IntegerOutputs {
    int* out;

    void constant(double value)
    {
        const int v = truncate_saturated(v4d{value, value, value, value})[0];
        for (int n = 0; n < 64; ++n)
            out[n] = v;
    }
    void groups(const GroupTables& t, int y, const v4d (&value)[4])
    {
        for (int x = 0; x < 4; ++x) {
            const v4si v = truncate_saturated(value[x]);
            for (int lane = 0; lane < 4; ++lane)
                out[t.output[4 * x + y][lane]] = v[lane];
        }
    }
};

// The outputs clamped to 0..255, output (x, y) to tile[y * stride + x]. Truncation then clamping
// equals clamping then truncation here: both send every value below 1 (and NaN) to 0 and every
// value of 255 or more to 255.
struct TileOutputs {
    unsigned char* tile;
    int stride;

    void constant(double value)
    {
        const unsigned char v =
            static_cast<unsigned char>(clamped(v4d{value, value, value, value})[0]);
        for (int y = 0; y < 8; ++y)
            std::memset(tile + y * stride, v, 8);
    }
    void groups(const GroupTables&, int y, const v4d (&value)[4])
    {
        // value[x] holds the outputs (x, y), (x, 7 - y), (7 - x, y), (7 - x, 7 - y): together
        // rows y and 7 - y of the tile, put in order by one byte shuffle.
        typedef short v8hi __attribute__((vector_size(16)));
        const v4si c0 = clamped(value[0]), c1 = clamped(value[1]);
        const v4si c2 = clamped(value[2]), c3 = clamped(value[3]);
        const v8hi low = __builtin_convertvector(
            (__builtin_shufflevector(c0, c1, 0, 1, 2, 3, 4, 5, 6, 7)), v8hi);
        const v8hi high = __builtin_convertvector(
            (__builtin_shufflevector(c2, c3, 0, 1, 2, 3, 4, 5, 6, 7)), v8hi);
        const v16qu bytes =
            __builtin_convertvector((__builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                                             9, 10, 11, 12, 13, 14, 15)),
                                    v16qu);
        const v16qu rows = __builtin_shufflevector(bytes, bytes, 0, 4, 8, 12, 14, 10, 6, 2, 1, 5, 9,
                                                   13, 15, 11, 7, 3);
        std::memcpy(tile + y * stride, &rows, 8);
        std::memcpy(tile + (7 - y) * stride, reinterpret_cast<const unsigned char*>(&rows) + 8, 8);
    }
    static v4si clamped(const v4d& total)
    {
        v4d value = total;
        const v4d zero = {0.0, 0.0, 0.0, 0.0};
        const v4d high = {255.0, 255.0, 255.0, 255.0};
        value = select(value > zero, value, zero);  // NaN gives 0
        value = select(value < high, value, high);
        return truncate(value);
    }
};

// P(u, v) * F(u, v) of every coefficient in double, into member[0..63]; member[zero_member] = 0.
__attribute__((always_inline)) inline void
prescale_members(const GroupTables& t, const float* coefficients, double* member)
{
    for (int n = 0; n < 64; n += 4) {
        v4f f;
        v4d prescale;
        std::memcpy(&f, coefficients + n, sizeof f);
        std::memcpy(&prescale, t.prescale + n, sizeof prescale);
        const v4d product = wide(f) * prescale;
        std::memcpy(member + n, &product, sizeof product);
    }
    member[zero_member] = 0.0;
}

// A dense block: every class of every group from the distinct sums, four groups at a time so
// that their four chains of additions overlap. Past about 18 coefficients this costs fewer
// instructions than the class sets, and it has no branches that depend on the data.
template <typename Sink>
__attribute__((always_inline)) inline void dense_inverse(const GroupTables& t, const double* member,
                                                         const v4d& dc_lanes, Sink& sink)
{
    const DenseTables& d = dense_tables();
    double signed_member[negated_member + 65];
    for (int n = 0; n < 64; n += 4) {
        v4d product;
        std::memcpy(&product, member + n, sizeof product);
        const v4d negated = -product;
        std::memcpy(signed_member + n, &product, sizeof product);
        std::memcpy(signed_member + negated_member + n, &negated, sizeof negated);
    }
    signed_member[zero_member] = 0.0;
    signed_member[negated_member + zero_member] = -0.0;
    alignas(32) v2d sums[max_dense_sums];  // each sum on both lanes
    for (int s = 0; s < d.sum_count; s += 4) {
        const v4d a = {signed_member[d.first[s]], signed_member[d.first[s + 1]],
                       signed_member[d.first[s + 2]], signed_member[d.first[s + 3]]};
        const v4d b = {signed_member[d.second[s]], signed_member[d.second[s + 1]],
                       signed_member[d.second[s + 2]], signed_member[d.second[s + 3]]};
        const v4d rounded = wide(narrow(a + b));
        const v4d low = __builtin_shufflevector(rounded, rounded, 0, 0, 1, 1);
        const v4d high = __builtin_shufflevector(rounded, rounded, 2, 2, 3, 3);
        __builtin_memcpy(&sums[s], &low, sizeof low);
        __builtin_memcpy(&sums[s + 2], &high, sizeof high);
    }
    const char* sum_bytes = reinterpret_cast<const char*>(sums);
    auto term = [sum_bytes](const unsigned short* pair, const v4d& factor) {
        v2d first, second;
        __builtin_memcpy(&first, sum_bytes + pair[0], sizeof first);
        __builtin_memcpy(&second, sum_bytes + pair[1], sizeof second);
        return __builtin_shufflevector(first, second, 0, 1, 2, 3) * factor;
    };
    for (int y = 0; y < 4; ++y) {  // groups 4x + y, x = 0..3
        v4d total0 = {}, total1 = {}, total2 = {}, total3 = {};
        for (int c = 0; c < class_count; ++c) {
            const auto& pair = d.pair[y][c];
            const v4d* factor = d.factor[y][c];
            total0 = total0 + term(pair[0], factor[0]);
            total1 = total1 + term(pair[1], factor[1]);
            total2 = total2 + term(pair[2], factor[2]);
            total3 = total3 + term(pair[3], factor[3]);
        }
        const v4d totals[4] = {total0, total1, total2, total3};
        v4d in_order[4];
        for (int x = 0; x < 4; ++x)
            in_order[x] = __builtin_shufflevector(totals[x], totals[x], 0, 2, 3, 1) + dc_lanes;
        sink.groups(t, y, in_order);
    }
}

// A sparse block: each group takes the classes of the coefficients nonzero names (DC bit
// clear), in ascending order of their constants.
template <typename Sink>
__attribute__((always_inline)) inline void sparse_groups(const GroupTables& t, const double* member,
                                                         unsigned long long nonzero,
                                                         const v4d& dc_lanes, Sink& sink)
{
    // Class c of group g added to the group's four totals.
    auto add_class = [&t, member](v4d& total, int g, unsigned long c) {
        const unsigned short* offset = t.offset[g][c];
        const char* products = reinterpret_cast<const char*>(member);
        const char* signs = reinterpret_cast<const char*>(t.lane_signs);
        double first, second;
        v4d first_sign, second_sign;
        std::memcpy(&first, products + offset[0], sizeof first);
        std::memcpy(&second, products + offset[1], sizeof second);
        std::memcpy(&first_sign, signs + offset[2], sizeof first_sign);
        std::memcpy(&second_sign, signs + offset[3], sizeof second_sign);
        const v4d sum = first * first_sign + second * second_sign;
        total = total + wide(narrow(sum)) * t.constant[c];
    };

    v4di class_sets[group_count / 4];  // bit c of lane g % 4 of class_sets[g / 4]: group g takes c
    for (v4di& set : class_sets)
        set = v4di{0, 0, 0, 0};
    for (unsigned long long rest = nonzero; rest != 0; rest &= rest - 1) {
        const v4di* bits = t.class_bit[__builtin_ctzll(rest)];
        for (int q = 0; q < group_count / 4; ++q)
            class_sets[q] |= bits[q];
    }
    for (int y = 0; y < 4; ++y) {
        v4d total[4];
        for (int x = 0; x < 4; ++x) {
            const int g = 4 * x + y;
            total[x] = v4d{0.0, 0.0, 0.0, 0.0};
            for (unsigned long long rest = class_sets[x][y]; rest != 0; rest &= rest - 1)
                add_class(total[x], g, static_cast<unsigned long>(__builtin_ctzll(rest)));
            total[x] = total[x] + dc_lanes;
        }
        sink.groups(t, y, total);
    }
}

// The kernel, its outputs going to sink: a DC-only block as one constant, otherwise the
// coefficients' products in the dense or the sparse form.
template <typename Sink>
__attribute__((always_inline)) inline void sparse_inverse(const float* coefficients,
                                                          unsigned long long nonzero, Sink& sink)
{
    const GroupTables& t = group_tables();
    const double dc = static_cast<float>(static_cast<double>(coefficients[0]) * 0.125);
    nonzero &= ~1ull;
    if (nonzero == 0) {
        sink.constant(dc);
        return;
    }
    double member[65];
    prescale_members(t, coefficients, member);
    const v4d dc_lanes = {dc, dc, dc, dc};
    if (__builtin_popcountll(nonzero) > 18)
        dense_inverse(t, member, dc_lanes, sink);
    else
        sparse_groups(t, member, nonzero, dc_lanes, sink);
}

}  // namespace

OCULET_VECTOR_KERNEL
void compute_sparse_inv_DCT(const float* coefficients, unsigned long long nonzero, int* out)
{
    IntegerOutputs sink{out};
    sparse_inverse(coefficients, nonzero, sink);
}

OCULET_VECTOR_KERNEL
void compute_sparse_inv_DCT_tile(const float* coefficients, unsigned long long nonzero,
                                 unsigned char* tile, int stride)
{
    TileOutputs sink{tile, stride};
    sparse_inverse(coefficients, nonzero, sink);
}
