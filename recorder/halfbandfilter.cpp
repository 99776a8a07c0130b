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
    // signal as it was kDelayFrames before that input.
    for (int j = 0; j < frames / 2; ++j) {
        const float* centre = line.data() + 2 * j + kCentre;
        float sum = 0.5f * centre[0];
        for (int p = 0; p < kPairs; ++p)
            sum += taps[size_t(p)] * (centre[-(2 * p + 1)] + centre[2 * p + 1]);
        out[j] = sum;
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
    // whose lower-rate sample (for even n) is frames back from the end.
    const float* low = lowLine.data() + kLowHistory;
    for (int n = 0; n < 2 * frames; ++n) {
        const int at = n - kCentre; // on the higher rate's count
        if (at % 2 == 0) {
            out[n] = low[at / 2];
            continue;
        }
        // Between low[(at - 1) / 2] and low[(at + 1) / 2].
        const int before = (at - 1) / 2;
        float sum = 0.0f;
        for (int p = 0; p < kPairs; ++p)
            sum += taps[size_t(p)] * (low[before - p] + low[before + 1 + p]);
        out[n] = 2.0f * sum;
    }
    lowLine.erase(lowLine.begin(), lowLine.end() - kLowHistory);
}

} // namespace tb
