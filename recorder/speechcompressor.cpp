#include "recorder/speechcompressor.h"

#include "core/engine.h"

#include <cmath>
#include <cstdint>
#include <cstring>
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
// Twice the knee width: the quadratic knee meets the 3:1 line with its slope.
constexpr double kKneeScale = 12.0;
// 10^0.6: the full +12 dB below the knee.
constexpr double kFullGain = 3.9810717055349722;
// The knee's ends as envelope values: 10^(-29/20) and 10^(-23/20).
constexpr double kKneeBottom = 0.035481338923357547;
constexpr double kKneeTop = 0.070794578438413791;
// Above the knee 10^((12 - (20 log10 e + 26) * 2/3) / 20) = 10^(0.6 - 26/30) * e^(-2/3).
constexpr double kAboveKneeGain = 0.54116952654646366;

// log2(10) and log10(2): the dB formulas in powers of two, which the library
// computes in a fraction of the time of powers of ten.
constexpr double kLog2Of10 = 3.3219280948873623;
constexpr double kLog10Of2 = 0.30102999566398120;
constexpr double kDbPerDecade = 20.0;

// level^(-1/3) for a positive, finite level: a first guess from the bits of
// the double, then Newton's steps, each of which squares the error; three
// leave it below 3e-10, far below what the float result keeps, and cost a
// third of the library's cube root.
constexpr std::uint64_t kInverseCubeRootGuess = 0x553ef0ff289dd796ULL;
constexpr int kNewtonSteps = 3;
constexpr double kThird = 1.0 / 3.0;
constexpr double kNewtonFour = 4.0;

double inverseCubeRoot(double level)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &level, sizeof bits);
    bits = kInverseCubeRootGuess - bits / 3;
    double y = 0;
    std::memcpy(&y, &bits, sizeof y);
    for (int step = 0; step < kNewtonSteps; ++step)
        y = y * (kNewtonFour - level * y * y * y) * kThird;
    return y;
}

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

    // The level is compared in the linear domain, so only the knee needs a
    // logarithm: below it the gain is a constant, above it 10^g folds into
    // e^(-2/3) times a constant, an inverse cube root. Both agree with the dB formulas
    // to double precision, which is far below what the float result keeps.
    const double level = static_cast<double>(e);
    double gain = kFullGain;
    if (e < kEnvelopeFloor) {
        envelope = 0.0f;
    } else {
        envelope = e;
        if (level > kKneeTop) {
            const double root = inverseCubeRoot(level);
            gain = kAboveKneeGain * root * root;
        } else if (level > kKneeBottom) {
            const double t =
                kDbPerDecade * kLog10Of2 * std::log2(level) + kKneeCentreDb + kKneeHalfWidthDb;
            gain =
                std::exp2(kLog2Of10 * (kMakeUpDb - (t * (kSlope * t)) / kKneeScale) / kDbPerDecade);
        }
    }
    return static_cast<float>(gain * static_cast<double>(x));
}

} // namespace tb
