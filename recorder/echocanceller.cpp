#include "recorder/echocanceller.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

#include <speex/speex_echo.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace tb {

namespace {

constexpr int kChannels = 1;
// The noise suppressor's own frame.
constexpr int kNoiseFrameFrames = kEngineRate / 100;
constexpr qint64 kMaxDelayFrames = qint64(kEngineRate) * EchoDelayEstimator::kMaxDelayMs / 1000;
constexpr qint64 kHistoryFrames = kMaxDelayFrames + EchoCanceller::kFrameFrames;
// The stretch the echo is looked for in starts this much before the delay
// found, and must reach this far beyond it for the room's reflections; a
// delay within that stays where the model has learnt it.
constexpr qint64 kLeadFrames = kEngineRate * 10 / 1000;
constexpr qint64 kRoomFrames = kEngineRate * 25 / 1000;
constexpr float kSampleScale = 32767.0f;
constexpr float kSampleUnscale = 1.0f / 32768.0f;

short toSample(float value)
{
    return short(std::lrint(std::clamp(value, -1.0f, 1.0f) * kSampleScale));
}

QString setupFailedText()
{
    return QCoreApplication::translate("tb::RecorderWorker",
                                       "Не удалось включить подавление эха и шума");
}

} // namespace

void EchoCanceller::EchoDeleter::operator()(SpeexEchoState_* state) const
{
    speex_echo_state_destroy(state);
}

EchoCanceller::EchoCanceller()
    : history(size_t(kHistoryFrames), 0.0f), nearSamples(kFrameFrames),
      farSamples(kFrameFrames), cleanSamples(kFrameFrames)
{}

EchoCanceller::~EchoCanceller() = default;

bool EchoCanceller::start(bool cancelEcho, bool suppressNoise, QString& error)
{
    stop();
    if (cancelEcho) {
        echo.reset(speex_echo_state_init(kFrameFrames, kTailFrames));
        int rate = kEngineRate;
        if (!echo || speex_echo_ctl(echo.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate) != 0) {
            stop();
            error = setupFailedText();
            return false;
        }
    }
    if (suppressNoise) {
        std::unique_ptr<webrtc::AudioProcessing> created(webrtc::AudioProcessing::Create());
        const webrtc::ProcessingConfig streams = {{
            webrtc::StreamConfig(kEngineRate, kChannels),
            webrtc::StreamConfig(kEngineRate, kChannels),
            webrtc::StreamConfig(kEngineRate, kChannels),
            webrtc::StreamConfig(kEngineRate, kChannels),
        }};
        // Only the noise: the voice's level and low end are left as they are.
        const bool ok =
            created && created->Initialize(streams) == webrtc::AudioProcessing::kNoError &&
            created->high_pass_filter()->Enable(false) == webrtc::AudioProcessing::kNoError &&
            created->gain_control()->Enable(false) == webrtc::AudioProcessing::kNoError &&
            created->echo_cancellation()->Enable(false) == webrtc::AudioProcessing::kNoError &&
            created->noise_suppression()->Enable(true) == webrtc::AudioProcessing::kNoError &&
            created->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate) ==
                webrtc::AudioProcessing::kNoError;
        if (!ok) {
            stop();
            error = setupFailedText();
            return false;
        }
        noise = std::move(created);
    }
    estimator.reset();
    preDelay = 0;
    restart();
    return true;
}

void EchoCanceller::stop()
{
    echo.reset();
    noise.reset();
}

void EchoCanceller::restart()
{
    std::fill(history.begin(), history.end(), 0.0f);
    historyEnd = 0;
}

void EchoCanceller::process(float* microphone, const float* otherSide)
{
    if (echo) {
        estimator.add(microphone, otherSide, kFrameFrames);
        for (int n = 0; n < kFrameFrames; ++n)
            history[size_t((historyEnd + n) % kHistoryFrames)] = otherSide[n];
        historyEnd += kFrameFrames;
        followDelay();
        const qint64 first = historyEnd - kFrameFrames - preDelay + kHistoryFrames;
        for (int n = 0; n < kFrameFrames; ++n) {
            nearSamples[size_t(n)] = toSample(microphone[n]);
            farSamples[size_t(n)] = toSample(history[size_t((first + n) % kHistoryFrames)]);
        }
        speex_echo_cancellation(echo.get(), nearSamples.data(), farSamples.data(),
                                cleanSamples.data());
        for (int n = 0; n < kFrameFrames; ++n)
            microphone[n] = float(cleanSamples[size_t(n)]) * kSampleUnscale;
    }
    if (noise) {
        const webrtc::StreamConfig stream(kEngineRate, kChannels);
        for (int offset = 0; offset < kFrameFrames; offset += kNoiseFrameFrames) {
            float* frame = microphone + offset;
            const float* source[] = {frame};
            float* destination[] = {frame};
            // A frame the suppressor fails on is kept as it came: noise is
            // better than a hole.
            noise->ProcessStream(source, stream, stream, destination);
        }
    }
}

void EchoCanceller::followDelay()
{
    const qint64 found = estimator.delayFrames();
    if (found < 0)
        return;
    // Within the stretch the model covers, the delay is already followed by
    // the model itself; outside it the model describes another room, and
    // is started anew where the echo now is.
    if (found >= preDelay && found + kRoomFrames <= preDelay + kTailFrames)
        return;
    preDelay = std::clamp<qint64>(found - kLeadFrames, 0, kMaxDelayFrames);
    speex_echo_state_reset(echo.get());
}

} // namespace tb
