#include "forward_dct_rules.h"

#include "codec/dct.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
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
                            parts.push_back(rectangle_name(x, y));
                        }
                    }
                    std::sort(parts.begin(), parts.end());
                    set.name = "g_" + parts[0] + (parts.size() > 1 ? "__" + parts[1] : "");
                    auto [it, added] = set_index.emplace(set.sign, static_cast<int>(plan.sets.size()));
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

}  // namespace

void write_kernel(std::ostream& out, const Plan& plan)
{
    size_t product_count = 0;
    for (const Coefficient& c : plan.coefficients)
        product_count += c.products.size();

    out << "// generated by tools/gen_forward_dct from tools/forward_dct_rules.cpp; do not edit.\n"
           "// Regenerate: cmake --build BUILD --target regenerate_forward_dct\n"
           "//   (runs BUILD/tools/gen_forward_dct codec/dct_forward.cpp)\n"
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
    for (int n = 0; n < 64; ++n)
        out << "    const int " << sample_name(n) << " = block[" << n << "];\n";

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
        for (int s : fresh) {
            const std::string& name = plan.sets[s].name;
            const std::string head = "    const int " + name + std::string(name_width - name.size(), ' ') + " = ";
            out << head << signed_sum(plan.sets[s], head.size() - 2) << ";\n";
        }
        size_t term_width = 0;
        for (const Product& p : c.products)
            term_width = std::max(term_width, plan.sets[p.set].name.size() + 8);
        bool first = true;
        for (const Product& p : c.products) {
            std::string term = "double(" + plan.sets[p.set].name + ")";
            // A weight of 1 needs no product.
            if (p.weight != 1.0)
                term += std::string(term_width - term.size(), ' ') + " * " + weight_literal(p.weight);
            out << (first ? "    double " + f + "  = " : "           " + f + " += ") << term << ";\n";
            first = false;
        }
        out << "    coefficients[" << 8 * c.u + c.v << "] = static_cast<float>(" << f << " * "
            << scale_literal(c.scale) << ");\n";
    }
    out << "}\n";
}

}  // namespace forward_dct_rules
