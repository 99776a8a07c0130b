#pragma once

#include <vector>

namespace tb {

// The low half of the band, at a change of rate by two: to half the rate
// (decimate) or back (interpolate). A linear-phase filter, so each way
// delays everything alike, by kDelayFrames frames of the higher rate; its
// state runs on from one call to the next. One instance works one way.
// Plain C++ on buffers; not thread-safe.
class HalfBandFilter
{
public:
    HalfBandFilter();

    void reset();
    // frames (even) at the higher rate in, frames / 2 out.
    void decimate(const float* in, int frames, float* out);
    // frames at the lower rate in, 2 * frames out.
    void interpolate(const float* in, int frames, float* out);

    static constexpr int kTaps = 63;
    static constexpr int kDelayFrames = (kTaps - 1) / 2;

private:
    std::vector<float> taps;
    // The last inputs, newest last: at the higher rate for a decimation, at
    // the lower for an interpolation.
    std::vector<float> line;
    std::vector<float> lowLine;
    // Scratch: the even inputs of a decimation, the outputs between two
    // lower-rate samples of an interpolation.
    std::vector<float> even;
    std::vector<float> between;
};

} // namespace tb
