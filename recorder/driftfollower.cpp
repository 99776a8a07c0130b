#include "recorder/driftfollower.h"

#include <cmath>

namespace tb {

namespace {

// Catmull-Rom through x0..x3, between x1 (t = 0) and x2 (t = 1): exact at the
// input frames, so a stream whose ratio returns to 1 is unchanged in shape.
inline float cubic(float x0, float x1, float x2, float x3, float t)
{
    const float a = -0.5f * x0 + 1.5f * x1 - 1.5f * x2 + 0.5f * x3;
    const float b = x0 - 2.5f * x1 + 2.0f * x2 - 0.5f * x3;
    const float c = -0.5f * x0 + 0.5f * x2;
    return ((a * t + b) * t + c) * t + x1;
}

} // namespace

void DriftFollower::clear()
{
    history.clear();
    position = 0.0;
}

void DriftFollower::setCorrection(double correction)
{
    stretch = correction;
    step = 1.0 / (1.0 + correction);
    if (correction != 0.0)
        interpolating = true;
}

double DriftFollower::pending() const
{
    if (history.empty())
        return 0.0;
    return (double(history.size()) - position) / step;
}

void DriftFollower::passThrough(const float* in, size_t frames)
{
    if (frames == 0)
        return;
    // The last frame is kept as the left neighbour of the first frame
    // interpolated, should the ratio change later.
    history.assign(1, in[frames - 1]);
    position = 1.0;
}

void DriftFollower::process(const float* in, size_t frames, std::vector<float>& out)
{
    if (frames == 0)
        return;
    if (!interpolating) {
        out.insert(out.end(), in, in + frames);
        passThrough(in, frames);
        return;
    }
    if (history.empty()) {
        // A fresh start has no left neighbour: the first frame stands in.
        history.push_back(in[0]);
        position = 1.0;
    }
    history.insert(history.end(), in, in + frames);
    const float* x = history.data();
    const double last = double(history.size()) - 2.0;
    double p = position;
    while (p < last) {
        const auto i = static_cast<size_t>(p);
        const auto t = static_cast<float>(p - double(i));
        out.push_back(cubic(x[i - 1], x[i], x[i + 1], x[i + 2], t));
        p += step;
    }
    // Keep the frame left of the next position and everything after it.
    const auto keepFrom = static_cast<size_t>(p) - 1;
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(keepFrom));
    position = p - double(keepFrom);
}

} // namespace tb
