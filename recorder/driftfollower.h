#pragma once

#include <cstddef>
#include <vector>

namespace tb {

// Stretches or squeezes one stream by a small, slowly changing ratio, so that
// a device whose clock runs off the steady clock stays on its time stamps
// without a seam. Until a ratio other than 1 is asked for, samples pass
// through untouched (and at once); from then on a four-point cubic
// interpolation holds back two input frames. Plain C++ on buffers.
class DriftFollower
{
public:
    // Forgets the stream's past samples (a new placement); the ratio stays.
    void clear();
    // Output frames per input frame, minus one; positive stretches.
    void setCorrection(double correction);
    double correction() const { return stretch; }
    bool engaged() const { return interpolating; }
    // Appends the output for `frames` input frames to `out`; only while
    // engaged, before which the caller uses its input as it is and tells
    // passThrough() about it.
    void process(const float* in, size_t frames, std::vector<float>& out);
    void passThrough(const float* in, size_t frames);
    // Output frames still owed for the input already taken: where the next
    // input frame will land, counted from the next output frame.
    double pending() const;

private:
    std::vector<float> history;
    // Position of the next output frame in `history`, in input frames.
    double position = 0.0;
    double stretch = 0.0;
    double step = 1.0;
    bool interpolating = false;
};

} // namespace tb
