#include "recorder/halfbandfilter.h"

#include <algorithm>
#include <cmath>

namespace tb {

namespace {

constexpr int kCentre = HalfBandFilter::kDelayFrames;
// Half of a half-band filter's taps are zero: every other one but the
// centre's. Only the others are summed, each pair alike from both sides.
constexpr int kPairs = (kCentre + 1) / 2;
// Inputs the filter still needs from before, at the higher rate, and the
// lower rate's samples that cover the same span.
constexpr int kHistory = HalfBandFilter::kTaps - 1;
constexpr int kLowHistory = kHistory / 2 + 1;

} // namespace

HalfBandFilter::HalfBandFilter() : taps(kPairs, 0.0f)
{
    // A windowed sinc cut at a quarter of the higher rate; the Blackman
    // window keeps what folds over at the lower rate some 70 dB down. The
    // centre's tap is a half; taps[p] is the one 2p + 1 away from it.
    for (int p = 0; p < kPairs; ++p) {
        const int k = 2 * p + 1;
        const double sinc = std::sin(M_PI * k / 2.0) / (M_PI * k);
        const double phase = 2.0 * M_PI * (kCentre + k) / (kTaps - 1);
        const double window = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
        taps[size_t(p)] = float(sinc * window);
    }
    reset();
}

void HalfBandFilter::reset()
{
    line.assign(size_t(kHistory), 0.0f);
    lowLine.assign(size_t(kLowHistory), 0.0f);
}

void HalfBandFilter::decimate(const float* in, int frames, float* out)
{
    line.resize(size_t(kHistory));
    line.insert(line.end(), in, in + frames);
    // Output j is the filter's window over the inputs up to input 2j: the
    // signal as it was kDelayFrames before that input. The centre's input
    // is an odd one, every other tap's an even one: the even inputs in a
    // row of their own make each tap one pass over the outputs in order.
    const int outputs = frames / 2;
    even.resize(size_t(outputs + kCentre));
    for (size_t i = 0; i < even.size(); ++i)
        even[i] = line[2 * i];
    for (int j = 0; j < outputs; ++j)
        out[j] = 0.5f * line[size_t(2 * j + kCentre)];
    // Tap p meets the even inputs (kCentre - 1) / 2 - p and (kCentre + 1) / 2
    // + p after output j's first.
    constexpr int kBefore = (kCentre - 1) / 2;
    constexpr int kAfter = (kCentre + 1) / 2;
    for (int p = 0; p < kPairs; ++p) {
        const float tap = taps[size_t(p)];
        const float* early = even.data() + kBefore - p;
        const float* late = even.data() + kAfter + p;
        for (int j = 0; j < outputs; ++j)
            out[j] += tap * (early[j] + late[j]);
    }
    line.erase(line.begin(), line.end() - kHistory);
}

void HalfBandFilter::interpolate(const float* in, int frames, float* out)
{
    // The higher rate's samples are the lower rate's, twice as loud, with
    // zeros between; at a zero the window meets only the zero taps but the
    // centre's, between two it meets only the others.
    lowLine.resize(size_t(kLowHistory));
    lowLine.insert(lowLine.end(), in, in + frames);
    // Output n is centred kDelayFrames before the higher rate's sample n,
    // whose lower-rate sample (for even n) is frames back from the end. With
    // kDelayFrames odd, the odd outputs are the lower rate's samples and the
    // even ones lie between two of them: even output 2i between low[i - b - 1]
    // and low[i - b], b = (kDelayFrames + 1) / 2.
    static_assert(kCentre % 2 == 1, "the odd outputs are the lower rate's own samples");
    const float* low = lowLine.data() + kLowHistory;
    constexpr int kBack = (kCentre + 1) / 2;
    for (int i = 0; i < frames; ++i)
        out[2 * i + 1] = low[i - kBack + 1];
    between.assign(size_t(frames), 0.0f);
    for (int p = 0; p < kPairs; ++p) {
        const float tap = 2.0f * taps[size_t(p)];
        const float* early = low - kBack - p;
        const float* late = low - kBack + 1 + p;
        for (int i = 0; i < frames; ++i)
            between[size_t(i)] += tap * (early[i] + late[i]);
    }
    for (int i = 0; i < frames; ++i)
        out[2 * i] = between[size_t(i)];
    lowLine.erase(lowLine.begin(), lowLine.end() - kLowHistory);
}

} // namespace tb
