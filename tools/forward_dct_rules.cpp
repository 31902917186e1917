#include "tools/forward_dct_rules.h"

#include "codec/dct.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>

namespace forward_dct_rules {

double rounded_weight(int k, int l)
{
    const double pi = std::acos(-1.0);
    const double exact = std::cos(k * pi / 16) * std::cos(l * pi / 16);
    return std::round(exact * 1e5) / 1e5;
}

namespace {

// One factor of a rectangle of samples: the positions along one index with their signs.
struct SignedPositions {
    std::vector<int> plus, minus;
};

SignedPositions positions_with_index(int frequency, int index)
{
    SignedPositions p;
    for (int position = 0; position < 8; ++position) {
        const DctCosineTerm t = dct_cosine_term(position, frequency);
        if (t.index == index)
            (t.sign > 0 ? p.plus : p.minus).push_back(position);
    }
    return p;
}

std::string digits(const std::vector<int>& positions)
{
    if (positions.size() == 8)
        return "all";
    std::string s;
    for (int p : positions)
        s += static_cast<char>('0' + p);
    return s;
}

std::string factor_name(const SignedPositions& p)
{
    std::string s = digits(p.plus);
    if (!p.minus.empty())
        s += "m" + digits(p.minus);
    return s;
}

// A rectangle's signed set is the same with both factors negated; name it in the form with
// fewer minus signs, ties broken by a positive first row.
std::string rectangle_name(SignedPositions x, SignedPositions y)
{
    const size_t minus = x.minus.size() + y.minus.size();
    const size_t minus_flipped = x.plus.size() + y.plus.size();
    const bool first_row_negative = !x.minus.empty() && (x.plus.empty() || x.minus[0] < x.plus[0]);
    if (minus_flipped < minus || (minus_flipped == minus && first_row_negative)) {
        std::swap(x.plus, x.minus);
        std::swap(y.plus, y.minus);
    }
    return "x" + factor_name(x) + "_y" + factor_name(y);
}

Pattern pattern_of(const SignedPositions& p)
{
    Pattern pattern{};
    for (int position : p.plus)
        pattern[position] = +1;
    for (int position : p.minus)
        pattern[position] = -1;
    return pattern;
}

void add_rectangle(std::array<int, 64>& sign, const SignedPositions& x, const SignedPositions& y)
{
    for (int xs : {+1, -1})
        for (int row : xs > 0 ? x.plus : x.minus)
            for (int ys : {+1, -1})
                for (int column : ys > 0 ? y.plus : y.minus)
                    sign[8 * row + column] = xs * ys;
}

}  // namespace

Plan make_plan()
{
    Plan plan;
    std::map<std::array<int, 64>, int> set_index;
    for (int u = 0; u < 8; ++u) {
        for (int v = 0; v < 8; ++v) {
            Coefficient c{u, v, dct_scale(u, v), {}};
            // The index pairs {k, l}, k <= l, that occur in this coefficient.
            bool occurs[8][8] = {};
            for (int p = 0; p < 8; ++p)
                for (int q = 0; q < 8; ++q) {
                    const int a = dct_cosine_term(p, u).index;
                    const int b = dct_cosine_term(q, v).index;
                    occurs[std::min(a, b)][std::max(a, b)] = true;
                }
            for (int k = 0; k < 8; ++k) {
                for (int l = k; l < 8; ++l) {
                    if (!occurs[k][l])
                        continue;
                    SignedSet set{};
                    std::vector<std::string> parts;
                    for (const auto& [a, b] : {std::pair{k, l}, std::pair{l, k}}) {
                        const SignedPositions x = positions_with_index(u, a);
                        const SignedPositions y = positions_with_index(v, b);
                        const bool empty = (x.plus.empty() && x.minus.empty()) ||
                                           (y.plus.empty() && y.minus.empty());
                        if (!empty && (parts.empty() || a != b)) {
                            add_rectangle(set.sign, x, y);
                            set.rectangles.push_back({pattern_of(x), pattern_of(y)});
                            parts.push_back(rectangle_name(x, y));
                        }
                    }
                    std::sort(parts.begin(), parts.end());
                    set.name = "g_" + parts[0] + (parts.size() > 1 ? "__" + parts[1] : "");
                    auto [it, added] =
                        set_index.emplace(set.sign, static_cast<int>(plan.sets.size()));
                    if (added)
                        plan.sets.push_back(set);
                    else if (plan.sets[it->second].name != set.name)
                        throw std::logic_error("one signed set under two names: " + set.name);
                    c.products.push_back({it->second, rounded_weight(k, l)});
                }
            }
            std::sort(c.products.begin(), c.products.end(),
                      [](const Product& a, const Product& b) { return a.weight < b.weight; });
            plan.coefficients.push_back(c);
        }
    }
    std::map<std::string, int> names;
    for (const SignedSet& s : plan.sets)
        if (names[s.name]++)
            throw std::logic_error("two signed sets under one name: " + s.name);
    return plan;
}

namespace {

std::string sample_name(int n)
{
    return std::string("s") + static_cast<char>('0' + n / 8) + static_cast<char>('0' + n % 8);
}

std::string literal(double value, const char* format)
{
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string weight_literal(double w) { return literal(w, "%.5f"); }

std::string scale_literal(double s) { return literal(s, "%.6g"); }

// "s00 + s01 - s07 ...": whole rows of the block packed into lines of at most 100 columns,
// continuation lines indented to `indent`.
std::string signed_sum(const SignedSet& set, size_t indent)
{
    std::vector<std::string> rows;
    for (int row = 0; row < 8; ++row) {
        std::string text;
        for (int n = 8 * row; n < 8 * row + 8; ++n) {
            if (set.sign[n] == 0)
                continue;
            if (rows.empty() && text.empty())
                text += set.sign[n] > 0 ? "" : "-";
            else
                text += std::string(text.empty() ? "" : " ") + (set.sign[n] > 0 ? "+ " : "- ");
            text += sample_name(n);
        }
        if (!text.empty())
            rows.push_back(text);
    }
    std::string sum;
    size_t column = indent + 2;
    for (size_t r = 0; r < rows.size(); ++r) {
        if (r > 0 && column + 1 + rows[r].size() + 1 > 100) {
            sum += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (r > 0) {
            sum += " ";
            column += 1;
        }
        sum += rows[r];
        column += rows[r].size();
    }
    return sum;
}

// How a kernel writes its types, its group sums and its stores; the coefficients' products and
// their order are the same in every kernel.
struct KernelStyle {
    std::string integer;  // type of a group sum
    std::string real;     // type of a product sum
    std::string widen;    // the conversion of a group sum to real
    std::function<std::string(const SignedSet&, size_t indent)> group_sum;
    std::function<std::string(int index, const std::string& f, const std::string& scale)> store;
    // Optional: writes what a group sum needs, before the group sums of a coefficient.
    std::function<void(std::ostream&, const SignedSet&)> before;
};

// Per coefficient in natural order: a heading, the group sums first needed here, the products
// added in ascending weight, and the store of the scaled total.
void write_coefficients(std::ostream& out, const Plan& plan, const KernelStyle& style)
{
    const std::string& widen = style.widen;
    const std::string continuation(4 + style.real.size() + 1, ' ');
    std::vector<bool> defined(plan.sets.size(), false);
    for (const Coefficient& c : plan.coefficients) {
        const std::string f = "f" + std::to_string(c.u) + std::to_string(c.v);
        std::vector<int> fresh;
        for (const Product& p : c.products)
            if (!defined[p.set]) {
                defined[p.set] = true;
                fresh.push_back(p.set);
            }
        size_t name_width = 0;
        for (int s : fresh)
            name_width = std::max(name_width, plan.sets[s].name.size());

        out << "\n    // F(" << c.u << "," << c.v << "): " << c.products.size()
            << (c.products.size() == 1 ? " group" : " groups") << ", " << fresh.size()
            << " new, scale " << scale_literal(c.scale) << "\n";
        if (style.before)
            for (int s : fresh)
                style.before(out, plan.sets[s]);
        for (int s : fresh) {
            const std::string& name = plan.sets[s].name;
            const std::string head = "    const " + style.integer + " " + name +
                                     std::string(name_width - name.size(), ' ') + " = ";
            out << head << style.group_sum(plan.sets[s], head.size() - 2) << ";\n";
        }
        size_t term_width = 0;
        for (const Product& p : c.products)
            term_width = std::max(term_width, plan.sets[p.set].name.size() + widen.size() + 2);
        bool first = true;
        for (const Product& p : c.products) {
            std::string term = widen + "(" + plan.sets[p.set].name + ")";
            // A weight of 1 needs no product.
            if (p.weight != 1.0)
                term +=
                    std::string(term_width - term.size(), ' ') + " * " + weight_literal(p.weight);
            out << (first ? "    " + style.real + " " + f + "  = " : continuation + f + " += ")
                << term << ";\n";
            first = false;
        }
        out << "    " << style.store(8 * c.u + c.v, f, scale_literal(c.scale)) << "\n";
    }
}

}  // namespace

void write_kernel(std::ostream& out, const Plan& plan)
{
    size_t product_count = 0;
    for (const Coefficient& c : plan.coefficients)
        product_count += c.products.size();

    // The generated file's comment, line for line.
    // clang-format off
    out << "// generated by tools/gen_forward_dct from tools/forward_dct_rules.cpp; do not edit.\n"
           "// Regenerate: cmake --build BUILD --target regenerate_forward_dct\n"
           "//   (runs BUILD/tools/gen_forward_dct codec/dct_forward.cpp)\n"
           "// The layout is the generator's:\n"
           "// clang-format off\n"
           "//\n"
           "// Unrolled 8x8 forward DCT-II. For each coefficient F(u, v) the 64 samples are grouped by\n"
           "// the magnitude of their weight Cu(x) * Cv(y) (C0 = 1, Ck(p) = cos((2p+1) k pi / 16)); each\n"
           "// group's sum is an exact integer, each sample added with the sign of its weight. The group\n"
           "// sums, widened to double, are multiplied by the weight magnitude rounded to five decimals\n"
           "// and added in ascending order of that weight; the total times the coefficient's scale\n"
           "// (0.125 for F(0,0), 0.176777 on the first row and column, 0.25 elsewhere) is rounded to\n"
           "// float. Integer sums replace the 4096 sample products of the direct formula: per block this\n"
           "// is 64 loads, "
        << plan.sets.size() << " distinct group sums, " << product_count
        << " double products and 64 scale products,\n"
           "// with no loop, branch, call or cosine.\n"
           "//\n"
           "// Names: s<x><y> is sample block[8x + y]. g_x<rows>_y<columns> is the sum over the rows x\n"
           "// and columns y listed, \"all\" meaning 0..7 and positions after an 'm' counting negative, the\n"
           "// sign of a sample being the product of its row's and its column's sign; a group that joins\n"
           "// two such rectangles names both, separated by \"__\". A group sum is computed where it is\n"
           "// first needed and reused by later coefficients.\n"
           "\n"
           "#include \"codec/dct.h\"\n"
           "\n"
           "void compute_faster_DCT(const unsigned char* block, float* coefficients, int /*N: always 8*/)\n"
           "{\n";
    // clang-format on
    for (int n = 0; n < 64; ++n)
        out << "    const int " << sample_name(n) << " = block[" << n << "];\n";

    const KernelStyle scalar{
        "int",
        "double",
        "double",
        [](const SignedSet& set, size_t indent) { return signed_sum(set, indent); },
        [](int index, const std::string& f, const std::string& scale) {
            return "coefficients[" + std::to_string(index) + "] = static_cast<float>(" + f + " * " +
                   scale + ");";
        },
        nullptr};
    write_coefficients(out, plan, scalar);
    out << "}\n";
}

namespace {

// One butterfly along an index: the signed sum of the eight positions given by pattern, formed
// from two positions (leaf) or from two earlier butterflies by one addition or subtraction.
// The list holds, for every pair p, 7 - p, their sum and difference, then the sums and
// differences of the pair sums: every pattern that a group's rectangle uses is one of them, up
// to sign.
struct Butterfly {
    Pattern pattern;
    std::string name;  // the pattern as factor_name writes it
    bool leaf;
    int left, right;  // positions (leaf) or butterflies, in the list's order
    int op;           // +1: left + right; -1: left - right
};

std::vector<Butterfly> make_butterflies()
{
    std::vector<Butterfly> list;
    auto add = [&list](bool leaf, int left, int right, int op) {
        Pattern p{};
        for (int i = 0; i < 8; ++i) {
            if (leaf)
                p[i] = i == left ? 1 : (i == right ? op : 0);
            else
                p[i] = list[left].pattern[i] + op * list[right].pattern[i];
        }
        SignedPositions positions;
        for (int i = 0; i < 8; ++i)
            if (p[i] != 0)
                (p[i] > 0 ? positions.plus : positions.minus).push_back(i);
        list.push_back({p, factor_name(positions), leaf, left, right, op});
        return static_cast<int>(list.size()) - 1;
    };
    int pair_sum[4];
    for (int k = 0; k < 4; ++k) {
        pair_sum[k] = add(true, k, 7 - k, +1);
        add(true, k, 7 - k, -1);
    }
    const int outer = add(false, pair_sum[0], pair_sum[3], +1);
    const int inner = add(false, pair_sum[1], pair_sum[2], +1);
    add(false, pair_sum[0], pair_sum[3], -1);
    add(false, pair_sum[1], pair_sum[2], -1);
    add(false, outer, inner, +1);
    add(false, outer, inner, -1);
    return list;
}

struct SignedButterfly {
    int index;
    int sign;
};

SignedButterfly butterfly_of(const std::vector<Butterfly>& list, const Pattern& p)
{
    for (size_t b = 0; b < list.size(); ++b) {
        Pattern negated = list[b].pattern;
        for (int& v : negated)
            v = -v;
        if (list[b].pattern == p)
            return {static_cast<int>(b), +1};
        if (negated == p)
            return {static_cast<int>(b), -1};
    }
    throw std::logic_error("a rectangle's pattern is no butterfly");
}

// The x4 kernel's temporaries: x<row>_y<p> along a row, x<q>_y<p> across the rows.
std::string row_name(int row, const Butterfly& y)
{
    return "x" + std::string(1, static_cast<char>('0' + row)) + "_y" + y.name;
}

std::string rectangle_value_name(const Butterfly& x, const Butterfly& y)
{
    return "x" + x.name + "_y" + y.name;
}

// Marks what a rectangle value needs, operands before results.
struct Needs {
    std::vector<std::vector<bool>> row;     // [y butterfly][row]
    std::vector<std::vector<bool>> column;  // [y butterfly][x butterfly]
};

void need_row(const std::vector<Butterfly>& list, Needs& needs, int y, int row)
{
    if (needs.row[y][row])
        return;
    needs.row[y][row] = true;
    if (!list[y].leaf) {
        need_row(list, needs, list[y].left, row);
        need_row(list, needs, list[y].right, row);
    }
}

void need_column(const std::vector<Butterfly>& list, Needs& needs, int x, int y)
{
    if (needs.column[y][x])
        return;
    needs.column[y][x] = true;
    if (list[x].leaf) {
        need_row(list, needs, y, list[x].left);
        need_row(list, needs, y, list[x].right);
    } else {
        need_column(list, needs, list[x].left, y);
        need_column(list, needs, list[x].right, y);
    }
}

// A block of "const <integer> name = a +- b;" lines with the names aligned.
void write_definitions(std::ostream& out, const std::string& integer,
                       const std::vector<std::pair<std::string, std::string>>& lines)
{
    size_t width = 0;
    for (const auto& line : lines)
        width = std::max(width, line.first.size());
    for (const auto& [name, value] : lines)
        out << "    const " << integer << " " << name << std::string(width - name.size(), ' ')
            << " = " << value << ";\n";
}

std::string operation(const std::string& left, int op, const std::string& right)
{
    return left + (op > 0 ? " + " : " - ") + right;
}

// What the lane kernels' sources differ in.
struct LaneKernel {
    int lanes;
    const char* count;      // the lanes in words
    const char* option;     // gen_forward_dct's option
    const char* file;       // the source under codec/
    const char* function;
    const char* integer;    // the vector types and their load
    const char* real;
    const char* narrowed;
    const char* load;
    const char* header;     // where the vector types come from
    const char* attribute;  // the line before the function, if any
    const char* build;      // how the source is built, for its comment
};

void write_lane_kernel(std::ostream& out, const Plan& plan, const LaneKernel& k)
{
    const std::vector<Butterfly> list = make_butterflies();
    const size_t count = list.size();
    Needs needs{std::vector<std::vector<bool>>(count, std::vector<bool>(8, false)),
                std::vector<std::vector<bool>>(count, std::vector<bool>(count, false))};
    // Each group sum as signed rectangle values; checked against the group's own signs.
    std::vector<std::string> group_value(plan.sets.size());
    size_t group_operations = 0;
    for (size_t s = 0; s < plan.sets.size(); ++s) {
        std::array<int, 64> sign{};
        std::string value;
        for (const Rectangle& r : plan.sets[s].rectangles) {
            const SignedButterfly x = butterfly_of(list, r.x);
            const SignedButterfly y = butterfly_of(list, r.y);
            need_column(list, needs, x.index, y.index);
            const std::string name = rectangle_value_name(list[x.index], list[y.index]);
            const bool negative = x.sign * y.sign < 0;
            // A negation or an addition each: the first term costs one only when negated.
            group_operations += value.empty() ? (negative ? 1 : 0) : 1;
            if (value.empty())
                value = (negative ? "-" : "") + name;
            else
                value += (negative ? " - " : " + ") + name;
            for (int n = 0; n < 64; ++n)
                sign[n] += r.x[n / 8] * r.y[n % 8];
        }
        if (sign != plan.sets[s].sign)
            throw std::logic_error("rectangles do not make group " + plan.sets[s].name);
        group_value[s] = value;
    }
    size_t butterfly_operations = 0;
    for (size_t y = 0; y < count; ++y)
        for (size_t i = 0; i < count; ++i)
            butterfly_operations += (i < 8 && needs.row[y][i]) + needs.column[y][i];

    // The generated file's comment, line for line.
    // clang-format off
    const std::string n = std::to_string(k.lanes);
    out << "// generated by tools/gen_forward_dct from tools/forward_dct_rules.cpp; do not edit.\n"
           "// Regenerate: cmake --build BUILD --target regenerate_forward_dct\n"
           "//   (runs BUILD/tools/gen_forward_dct " << k.option << " codec/" << k.file << ")\n"
           "// The layout is the generator's:\n"
           "// clang-format off\n"
           "//\n"
           "// compute_faster_DCT on " << k.count << " tiles at once, one tile a vector lane. For every coefficient\n"
           "// each lane computes the same integer group sums, the same double products by the same\n"
           "// rounded weights added in the same order, the same scale product and the same float\n"
           "// rounding, so that its results are compute_faster_DCT's to the bit. Only the way the group\n"
           "// sums are formed differs, which cannot change an exact integer (|sum| <= 64 * 255): each\n"
           "// group is one or two signed rectangles of samples, and a rectangle's sum comes from\n"
           "// butterflies, first along every row (the sum and the difference of positions p and 7 - p,\n"
           "// then sums and differences of those), then in the same way across the rows' results.\n"
           "// The coefficients come by the kinds of their two frequencies (0, odd, 2 or 6, 4), not in\n"
           "// natural order: the coefficients of one pair of kinds share their group sums and no\n"
           "// others, so each group sum is held only while its pair is computed; each coefficient is\n"
           "// stored at its own place. Across the rows, a value is formed where a group sum first\n"
           "// needs it.\n"
           "// Per " << k.count << " tiles: 64 loads, "
        << butterfly_operations << " butterfly and " << group_operations
        << " group sum operations on integer\n"
           "// vectors, 384 products and 64 scale products on double vectors, 64 stores.\n"
        << k.build <<
           "//\n"
           "// Layout: sample n of tile t at blocks[" << n << "n + t]; coefficient n of tile t at\n"
           "// coefficients[" << n << "n + t].\n"
           "// Names: s<x><y> holds sample 8x + y of the " << k.count << " tiles. x<r>_y<p> is the signed sum of\n"
           "// row r over the columns of pattern p, x<q>_y<p> the signed sum of those over the rows of\n"
           "// pattern q, with patterns written as in dct_forward.cpp (positions, those after an 'm'\n"
           "// counting negative, \"all\" for 0..7). The g_ names are dct_forward.cpp's group sums.\n"
           "\n"
           "#include \"codec/dct.h\"\n"
           "#include \"codec/" << k.header << "\"\n"
           "\n"
           "#include <cstring>\n"
           "\n"
           "namespace {\n"
           "\n"
           "// Coefficient n of the " << k.count << " tiles, rounded to float, to coefficients + " << n << "n.\n"
           "inline void store(float* coefficients, const " << k.real << "& value)\n"
           "{\n"
           "    const " << k.narrowed << " rounded = narrow(value);\n"
           "    std::memcpy(coefficients, &rounded, sizeof rounded);\n"
           "}\n"
           "\n"
           "}  // namespace\n"
           "\n"
        << k.attribute <<
           "void " << k.function << "(const unsigned char* blocks, float* coefficients)\n"
           "{\n";
    // clang-format on
    for (int n = 0; n < 64; ++n)
        out << "    const " << k.integer << " " << sample_name(n) << " = " << k.load << "(blocks + "
            << k.lanes * n << ");\n";

    for (int row = 0; row < 8; ++row) {
        out << "\n    // Row " << row << "\n";
        std::vector<std::pair<std::string, std::string>> lines;
        for (size_t y = 0; y < count; ++y) {
            if (!needs.row[y][row])
                continue;
            const Butterfly& b = list[y];
            const std::string value =
                b.leaf
                    ? operation(sample_name(8 * row + b.left), b.op, sample_name(8 * row + b.right))
                    : operation(row_name(row, list[b.left]), b.op, row_name(row, list[b.right]));
            lines.emplace_back(row_name(row, b), value);
        }
        write_definitions(out, k.integer, lines);
    }
    // Values across the rows are formed just before the first group sum that needs them.
    std::vector<std::vector<bool>> defined(count, std::vector<bool>(count, false));
    std::function<void(std::vector<std::pair<std::string, std::string>>&, int, int)> define =
        [&](std::vector<std::pair<std::string, std::string>>& lines, int x, int y) {
            if (defined[y][x])
                return;
            defined[y][x] = true;
            const Butterfly& b = list[x];
            if (!b.leaf) {
                define(lines, b.left, y);
                define(lines, b.right, y);
            }
            const std::string value =
                b.leaf ? operation(row_name(b.left, list[y]), b.op, row_name(b.right, list[y]))
                       : operation(rectangle_value_name(list[b.left], list[y]), b.op,
                                   rectangle_value_name(list[b.right], list[y]));
            lines.emplace_back(rectangle_value_name(b, list[y]), value);
        };
    auto before = [&list, &define, &k](std::ostream& o, const SignedSet& set) {
        std::vector<std::pair<std::string, std::string>> lines;
        for (const Rectangle& r : set.rectangles)
            define(lines, butterfly_of(list, r.x).index, butterfly_of(list, r.y).index);
        write_definitions(o, k.integer, lines);
    };

    std::map<std::string, size_t> set_of;
    for (size_t s = 0; s < plan.sets.size(); ++s)
        set_of[plan.sets[s].name] = s;
    const KernelStyle lanes{k.integer,
                            k.real,
                            "wide",
                            [&group_value, &set_of](const SignedSet& set, size_t) {
                                return group_value[set_of[set.name]];
                            },
                            [&k](int index, const std::string& f, const std::string& scale) {
                                return "store(coefficients + " + std::to_string(k.lanes * index) +
                                       ", " + f + " * " + scale + ");";
                            },
                            before};
    // Coefficients by the kinds of their frequencies (0, odd, 2 or 6, 4), since the coefficients
    // of one pair of kinds share their group sums and no others: each group sum then lives only
    // while its kind pair is computed.
    Plan by_kind = plan;
    auto kind = [](int w) { return w == 0 ? 0 : (w % 2 == 1 ? 1 : (w == 4 ? 3 : 2)); };
    std::stable_sort(by_kind.coefficients.begin(), by_kind.coefficients.end(),
                     [&kind](const Coefficient& a, const Coefficient& b) {
                         return std::make_pair(kind(a.u), kind(a.v)) <
                                std::make_pair(kind(b.u), kind(b.v));
                     });
    write_coefficients(out, by_kind, lanes);
    out << "}\n";
}

}  // namespace

void write_kernel_x4(std::ostream& out, const Plan& plan)
{
    write_lane_kernel(out, plan,
                      {4, "four", "--x4", "dct_forward_x4.cpp", "compute_faster_DCT_x4", "v4si",
                       "v4d", "v4f", "load_bytes", "simd.h", "OCULET_VECTOR_KERNEL\n", ""});
}

void write_kernel_x8(std::ostream& out, const Plan& plan)
{
    write_lane_kernel(out, plan,
                      {8, "eight", "--x8", "dct_forward_x8.cpp", "compute_faster_DCT_x8", "v8si",
                       "v8d", "v8f", "load_bytes_x8", "simd_wide.h", "",
                       "// One of the wide kernels (codec/kernels.h): built for AVX-512, run where the\n"
                       "// processor has it.\n"});
}

}  // namespace forward_dct_rules
