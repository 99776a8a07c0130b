#pragma once

#include "core/engine.h"
#include "recorder/echodelayestimator.h"
#include "recorder/halfbandfilter.h"

#include <QString>

#include <array>
#include <memory>
#include <numeric>
#include <vector>

struct SpeexEchoState_;

namespace webrtc {
class AudioProcessing;
}

namespace tb {

// Removes from the microphone what it heard of the other side through the
// speakers, with the other side's samples of the same timeline frames as the
// reference, and steady noise when asked. Works on whole frames of
// kFrameFrames; what comes out is kLatencyFrames behind what goes in. The
// room is learnt on the lower half of the band, where the voice is, at half
// the rate and half the cost; what it says of the echo there is taken from
// the microphone as it came, so that a microphone without echo passes
// through whole. Not thread-safe: every call comes from one thread.
class EchoCanceller
{
public:
    EchoCanceller();
    ~EchoCanceller();

    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // False, with the reason, when the processing cannot be set up; nothing
    // is processed then.
    bool start(bool cancelEcho, bool suppressNoise, QString& error);
    void stop();
    bool active() const { return echo != nullptr || noise != nullptr; }
    // The timeline broke (a pause): the other side's last audio no longer
    // leads up to the next frame. The room's model and its delay are kept.
    void restart();

    // One frame of each side in; the cleaned microphone of the frame that
    // ends kLatencyFrames earlier out.
    void process(const float* microphone, const float* otherSide, float* cleaned);

    // About 40 ms, and a power of two: the model's transforms of twice its
    // lower band's frame then cost a third less in a running call than those
    // of 40 ms exactly.
    static constexpr int kFrameFrames = 2048;
    static constexpr int kTailFrames = kEngineRate * 80 / 1000;
    // The noise suppressor takes 10 ms at a time, which frames of a power
    // of two do not divide: what a frame leaves over waits for the next,
    // and the frames it does take lag by at most that much less a common
    // divisor of both.
    static constexpr int kNoiseFrameFrames = kEngineRate / 100;
    static constexpr int kNoiseLagFrames =
        kNoiseFrameFrames - std::gcd(kFrameFrames, kNoiseFrameFrames);
    // The echo's estimate comes through the half-band filters both ways.
    static constexpr int kEchoLatencyFrames = 2 * HalfBandFilter::kDelayFrames;
    static constexpr int kLatencyFrames = kEchoLatencyFrames + kNoiseLagFrames;

private:
    const float* span(qint64 first, int count);
    // The other side at first, first + step, ... between its frames.
    void gather(double first, double step, int count, float* out);
    // The strongest correlation of the microphone's last half second with
    // the other side within a millisecond of around: where, how strong, and
    // how strong at around itself.
    bool findPeak(qint64 around, double& position, double& strength, double& strengthAround);
    void acquire(double at);
    void followEcho(const float* microphone);

    struct EchoDeleter
    {
        void operator()(SpeexEchoState_* state) const;
    };
    std::unique_ptr<SpeexEchoState_, EchoDeleter> echo;
    std::unique_ptr<webrtc::AudioProcessing> noise;
    EchoDelayEstimator estimator;
    // The other side's last half second and more, and the microphone's
    // last half second, as they came.
    std::vector<float> history;
    std::vector<float> microphoneHistory;
    qint64 historyEnd = 0;
    bool locked = false;
    // Where the echo is, and how fast that moves, in frames per frame: two
    // clocks that differ by a little (a speaker and a microphone on devices
    // of their own, or a loop that keeps its latency by resampling) move it
    // by milliseconds a minute, which the room's model cannot follow alone.
    double trackedDelay = 0.0;
    double delayRate = 0.0;
    int lostFrames = 0;
    int sinceCheck = 0;
    std::vector<float> acquireFrames;
    std::vector<double> correlation;
    double lastReferenceDelay = 0.0;
    // The correlation of the microphone with the other side at that delay
    // and four frames either way, smoothed, and both sides' energy over
    // the same time.
    std::array<double, 9> peakShape{};
    double clearness = 0.0;
    // The echo's energy beside the other side's, and whether the microphone
    // hears much more than that echo now.
    double echoGain2 = 0.0;
    bool nearTalking = false;
    double microphoneEnergy = 0.0;
    double otherSideEnergy = 0.0;
    std::vector<float> reference;
    HalfBandFilter microphoneDown;
    HalfBandFilter referenceDown;
    HalfBandFilter echoUp;
    std::vector<float> microphoneDelay;
    // The cleaned microphone not yet given out: its first noiseThrough
    // frames have been through the noise suppressor (or would have been),
    // the rest, less than the suppressor's frame, wait for the next.
    std::vector<float> noiseStage;
    size_t noiseThrough = 0;
    std::vector<float> lowMicrophone;
    std::vector<float> lowReference;
    std::vector<float> lowEcho;
    std::vector<float> echoEstimate;
    std::vector<float> spanFrames;
    std::vector<short> nearSamples;
    std::vector<short> farSamples;
    std::vector<short> cleanSamples;
};

} // namespace tb
