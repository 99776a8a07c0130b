#pragma once

#include <algorithm>
#include <vector>

namespace tb::test {

// The least, the middle and the greatest of a benchmark's runs.
struct Spread
{
    double min = 0.0;
    double median = 0.0;
    double max = 0.0;
};

inline Spread spread(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

} // namespace tb::test
