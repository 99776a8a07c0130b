#include "recorder/speechcompressor.h"

#include "core/engine.h"

#include <cmath>
#include <limits>

namespace tb {

namespace {

// e^(-1/240) and e^(-1/12000) in single precision: 5 ms and 250 ms at 48 kHz.
constexpr float kAttack = 0.9958419799804688f;
constexpr float kRelease = 0.999916672706604f;
static_assert(kEngineRate == 48'000, "the time constants are worked out for the engine's rate");
// Below this the envelope is snapped to zero so that silence never leaves
// denormals behind in the recursion.
constexpr float kEnvelopeFloor = 1.0e-8f;
// The knee is centred on -26 dBFS and is 6 dB wide.
constexpr double kKneeCentreDb = 26.0;
constexpr double kKneeHalfWidthDb = 3.0;
constexpr double kMakeUpDb = 12.0;
constexpr double kSlope = 0.6666666666666667; // 1 - 1/ratio for 3:1
constexpr double kFullGainExponent = 0.6;     // 12 dB / 20
// Twice the knee width: the quadratic knee meets the 3:1 line with its slope.
constexpr double kKneeScale = 12.0;

} // namespace

SpeechCompressor::SpeechCompressor() : envelope(0.0f), attack(kAttack), release(kRelease) {}

float SpeechCompressor::process(float x)
{
    // A single bad sample from a driver must not poison the envelope for the
    // rest of the recording.
    if (!(std::fabs(x) <= std::numeric_limits<float>::max())) {
        x = 0.0f;
    }
    const float a = std::fabs(x);
    const float c = a > envelope ? attack : release;
    const float e = (1.0f - c) * a + envelope * c;

    double g = kFullGainExponent;
    if (e < kEnvelopeFloor) {
        envelope = 0.0f;
    } else {
        envelope = e;
        const double level = 20.0 * std::log10(static_cast<double>(e)) + kKneeCentreDb;
        if (level > kKneeHalfWidthDb) {
            g = (kMakeUpDb - level * kSlope) / 20.0;
        } else if (level > -kKneeHalfWidthDb) {
            const double t = level + kKneeHalfWidthDb;
            g = (kMakeUpDb - (t * (kSlope * t)) / kKneeScale) / 20.0;
        }
    }
    return static_cast<float>(std::pow(10.0, g) * static_cast<double>(x));
}

} // namespace tb
