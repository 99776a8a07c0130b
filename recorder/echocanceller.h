#pragma once

#include "core/engine.h"

#include <QString>

#include <memory>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace tb {

// Removes from the microphone what it heard of the other side through the
// speakers, with the other side's samples of the same timeline frames as the
// reference. Works in 10 ms frames, so everything passing through comes out
// one frame later: the microphone cleaned, the other side and the raw
// microphone as they were, so that all three stay on one timeline. Not
// thread-safe: every call comes from one thread.
class EchoCanceller
{
public:
    EchoCanceller();
    ~EchoCanceller();

    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // False, with the reason, when the processing cannot be set up; nothing
    // passes through then.
    bool start(bool cancelEcho, bool suppressNoise, QString& error);
    void stop();
    bool active() const { return processor != nullptr; }

    // Where the echo is expected on the timeline, after the reference: the
    // canceller's own estimate starts here and follows the real delay.
    void setDelayHint(int milliseconds);

    // Replaces frames samples of each side, in place, by those one frame
    // earlier: microphone cleaned, otherSide and rawMicrophone (when given)
    // unchanged. Before the first frame is through, silence comes out.
    void process(float* microphone, float* otherSide, float* rawMicrophone, int frames);

    // The processing's frame, and the frames by which everything coming
    // out is late.
    static constexpr int kFrameFrames = kEngineRate / 100;

private:
    void processFrame();

    std::unique_ptr<webrtc::AudioProcessing> processor;
    std::vector<float> nearIn;
    std::vector<float> farIn;
    std::vector<float> nearOut;
    std::vector<float> farOut;
    std::vector<float> rawOut;
    int filled = 0;
    int delayMs = 0;
    int echoHeldFrames = 0;
};

} // namespace tb
