#pragma once

namespace tb {

// The sum of a[n] * b[n]: sixteen sums side by side, which the compiler
// keeps in four vector registers, so that each addition waits on one made
// four steps before rather than on the last. Over the few thousand floats
// of a frame or a correlation's window, floats lose nothing a peak's shape
// would show.
inline double dotProduct(const float* a, const float* b, int count)
{
    constexpr int kLanes = 16;
    float sums[kLanes] = {};
    int n = 0;
    for (; n + kLanes <= count; n += kLanes) {
        for (int k = 0; k < kLanes; ++k)
            sums[k] += a[n + k] * b[n + k];
    }
    for (; n < count; ++n)
        sums[0] += a[n] * b[n];
    double total = 0.0;
    for (const float sum : sums)
        total += double(sum);
    return total;
}

} // namespace tb
