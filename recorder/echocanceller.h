#pragma once

#include "core/engine.h"
#include "recorder/echodelayestimator.h"

#include <QString>

#include <memory>
#include <vector>

struct SpeexEchoState_;

namespace webrtc {
class AudioProcessing;
}

namespace tb {

// Removes from the microphone what it heard of the other side through the
// speakers, with the other side's samples of the same timeline frames as the
// reference, and steady noise when asked. Works on whole frames of
// kFrameFrames, in place, with nothing held back: what comes in comes out.
// Not thread-safe: every call comes from one thread.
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

    // One frame of each side: the microphone is replaced by its cleaned self.
    void process(float* microphone, const float* otherSide);

    // Frames from the other side's audio to the start of the stretch the
    // echo is looked for in; the stretch lasts kTailFrames.
    qint64 referenceDelay() const { return preDelay; }
    const EchoDelayEstimator& delayEstimator() const { return estimator; }

    static constexpr int kFrameFrames = kEngineRate / 50; // 20 ms
    static constexpr int kTailFrames = kEngineRate * 80 / 1000;

private:
    void followDelay();

    struct EchoDeleter
    {
        void operator()(SpeexEchoState_* state) const;
    };
    std::unique_ptr<SpeexEchoState_, EchoDeleter> echo;
    std::unique_ptr<webrtc::AudioProcessing> noise;
    EchoDelayEstimator estimator;
    std::vector<float> history;
    qint64 historyEnd = 0;
    qint64 preDelay = 0;
    std::vector<short> nearSamples;
    std::vector<short> farSamples;
    std::vector<short> cleanSamples;
};

} // namespace tb
