#pragma once
// The bench's figures are medians of per-frame measurements.

#include <algorithm>
#include <vector>

// The median of values (the mean of the two middle ones for an even count); values must not
// be empty.
inline double median(std::vector<double> values)
{
    const size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + middle, values.end());
    const double upper = values[middle];
    if (values.size() % 2 != 0)
        return upper;
    return (*std::max_element(values.begin(), values.begin() + middle) + upper) / 2;
}
