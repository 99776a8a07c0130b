#include "recorder/halfbandfilter.h"

#include <algorithm>
#include <cmath>

namespace tb {

namespace {

constexpr int kCentre = HalfBandFilter::kDelayFrames;

} // namespace

HalfBandFilter::HalfBandFilter() : taps(kTaps, 0.0f), state(kTaps - 1, 0.0f)
{
    // A windowed sinc cut at a quarter of the higher rate; the Blackman
    // window keeps what folds over at the lower rate some 70 dB down.
    for (int n = 0; n < kTaps; ++n) {
        const int k = n - kCentre;
        const double sinc = k == 0 ? 0.5 : std::sin(M_PI * k / 2.0) / (M_PI * k);
        const double phase = 2.0 * M_PI * n / (kTaps - 1);
        const double window = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
        taps[size_t(n)] = float(sinc * window);
    }
}

void HalfBandFilter::reset()
{
    std::fill(state.begin(), state.end(), 0.0f);
}

void HalfBandFilter::decimate(const float* in, int frames, float* out)
{
    std::vector<float> line(state);
    line.insert(line.end(), in, in + frames);
    // Output j is the filter's window over the inputs up to input 2j: the
    // signal as it was kDelayFrames before that input.
    for (int j = 0; j < frames / 2; ++j) {
        const float* x = line.data() + 2 * j;
        float sum = 0.0f;
        for (int i = 0; i < kTaps; ++i)
            sum += taps[size_t(i)] * x[i];
        out[j] = sum;
    }
    std::copy(line.end() - (kTaps - 1), line.end(), state.begin());
}

void HalfBandFilter::interpolate(const float* in, int frames, float* out)
{
    // Every other sample of the higher rate is a zero; twice the gain makes
    // up for them.
    std::vector<float> line(state);
    for (int j = 0; j < frames; ++j) {
        line.push_back(2.0f * in[j]);
        line.push_back(0.0f);
    }
    for (int n = 0; n < 2 * frames; ++n) {
        const float* x = line.data() + n;
        float sum = 0.0f;
        for (int i = 0; i < kTaps; ++i)
            sum += taps[size_t(i)] * x[i];
        out[n] = sum;
    }
    std::copy(line.end() - (kTaps - 1), line.end(), state.begin());
}

} // namespace tb
