#include "recorder/echodelayestimator.h"

#include "core/engine.h"
#include "recorder/dotproduct.h"

#include <algorithm>
#include <cmath>

namespace tb {

namespace {

constexpr int kRate = kEngineRate / EchoDelayEstimator::kDecimation;
// Half a second of both sides is searched, every quarter of a second: an
// echo is found a second into the call.
constexpr int kWindow = kRate / 2;
constexpr int kEstimateEvery = kRate / 4;
constexpr int kRelaxedEstimateEvery = 2 * kRate;
constexpr int kMaxLag = kRate * EchoDelayEstimator::kMaxDelayMs / 1000;
constexpr int kHistory = kWindow + kMaxLag;
// Speech is loudest low down, where its correlation is broad; the first
// difference takes that weight off and sharpens the peak.
constexpr float kEmphasis = 0.9f;
// Below this mean square (about -60 dBFS) a side says too little to be
// compared: the other side is silent, or the microphone is muted.
constexpr double kQuietMeanSquare = 1e-6;
// Each window's correlation weighs this much against those before it: a
// few seconds of memory, so that both sides talking at once or the other
// side pausing leave the delay where it was.
constexpr double kNewWeight = 0.35;
// Random signals of half a second correlate by about 0.05 at any lag;
// speakers' echo, even under the user's own voice, by far more.
constexpr double kFoundCorrelation = 0.3;

} // namespace

EchoDelayEstimator::EchoDelayEstimator()
    : microphoneHistory(kHistory, 0.0f), otherSideHistory(kHistory, 0.0f),
      smoothed(kMaxLag + 1, 0.0), farPrefix(kHistory + 1, 0.0), scratchMicrophone(kWindow, 0.0f),
      scratchOtherSide(kHistory, 0.0f)
{}

void EchoDelayEstimator::reset()
{
    std::fill(microphoneHistory.begin(), microphoneHistory.end(), 0.0f);
    std::fill(otherSideHistory.begin(), otherSideHistory.end(), 0.0f);
    std::fill(smoothed.begin(), smoothed.end(), 0.0);
    written = 0;
    sinceEstimate = 0;
    microphoneSum = 0.0;
    otherSideSum = 0.0;
    summed = 0;
    previousMicrophone = 0.0f;
    previousOtherSide = 0.0f;
    delay = -1;
    anyEstimate = false;
    relaxed = false;
}

void EchoDelayEstimator::add(const float* microphone, const float* otherSide, int frames)
{
    for (int n = 0; n < frames; ++n) {
        microphoneSum += double(microphone[n]);
        otherSideSum += double(otherSide[n]);
        if (++summed < kDecimation)
            continue;
        // The mean of each stretch is a low-pass filter good enough for a
        // correlation: it only has to keep what lies under 1 kHz.
        const float m = float(microphoneSum / kDecimation);
        const float f = float(otherSideSum / kDecimation);
        const size_t slot = size_t(written % kHistory);
        microphoneHistory[slot] = m - kEmphasis * previousMicrophone;
        otherSideHistory[slot] = f - kEmphasis * previousOtherSide;
        previousMicrophone = m;
        previousOtherSide = f;
        microphoneSum = 0.0;
        otherSideSum = 0.0;
        summed = 0;
        ++written;
        if (++sinceEstimate >= (relaxed ? kRelaxedEstimateEvery : kEstimateEvery) &&
            written >= kHistory) {
            sinceEstimate = 0;
            estimate();
        }
    }
}

void EchoDelayEstimator::estimate()
{
    // In time order: the microphone's last window, and the other side's
    // from kMaxLag earlier up to the same end.
    const qint64 start = written - kHistory;
    for (int j = 0; j < kHistory; ++j)
        scratchOtherSide[size_t(j)] = otherSideHistory[size_t((start + j) % kHistory)];
    for (int i = 0; i < kWindow; ++i)
        scratchMicrophone[size_t(i)] = microphoneHistory[size_t((start + kMaxLag + i) % kHistory)];

    double microphoneEnergy = 0.0;
    for (const float m : scratchMicrophone)
        microphoneEnergy += double(m) * m;
    farPrefix[0] = 0.0;
    for (int j = 0; j < kHistory; ++j)
        farPrefix[size_t(j) + 1] = farPrefix[size_t(j)] + double(scratchOtherSide[size_t(j)]) *
                                                              scratchOtherSide[size_t(j)];
    const double quiet = kQuietMeanSquare * kWindow;
    // The other side over the whole searched stretch: a window in which it
    // was silent tells nothing of where its echo would be.
    const double otherSideEnergy = farPrefix[size_t(kHistory)] - farPrefix[size_t(kMaxLag)];
    if (microphoneEnergy < quiet || otherSideEnergy < quiet)
        return;

    const float* m = scratchMicrophone.data();
    for (int lag = 0; lag <= kMaxLag; ++lag) {
        const float* f = scratchOtherSide.data() + (kMaxLag - lag);
        const double sum = dotProduct(m, f, kWindow);
        const double energy =
            farPrefix[size_t(kMaxLag - lag + kWindow)] - farPrefix[size_t(kMaxLag - lag)];
        // A speaker wired the other way round echoes upside down.
        const double c = energy > 0.0 ? std::fabs(sum) / std::sqrt(microphoneEnergy * energy) : 0.0;
        smoothed[size_t(lag)] =
            anyEstimate ? smoothed[size_t(lag)] + kNewWeight * (c - smoothed[size_t(lag)]) : c;
    }
    anyEstimate = true;

    const auto peak = std::max_element(smoothed.begin(), smoothed.end());
    if (*peak >= kFoundCorrelation)
        delay = qint64(peak - smoothed.begin()) * kDecimation;
}

} // namespace tb
