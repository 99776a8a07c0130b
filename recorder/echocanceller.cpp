#include "recorder/echocanceller.h"

#include <QCoreApplication>

#include <algorithm>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace tb {

namespace {

// The processing takes no longer delays than this between the reference and
// its echo; what it estimates itself may go beyond, within its own range.
constexpr int kMaxDelayHintMs = 500;
constexpr int kChannels = 1;
// How much of the microphone the canceller's echo model must explain before
// its output is used: below, the microphone hears no speakers worth removing.
// Once it has, the speakers are taken to be on for this long: while both
// sides talk the model explains less of the microphone, yet the echo is there.
constexpr int kModelledEchoDb = 6;
constexpr int kEchoHoldFrames = 60 * 100;

} // namespace

EchoCanceller::EchoCanceller()
    : nearIn(kFrameFrames, 0.0f), farIn(kFrameFrames, 0.0f), nearOut(kFrameFrames, 0.0f),
      farOut(kFrameFrames, 0.0f), rawOut(kFrameFrames, 0.0f)
{}

EchoCanceller::~EchoCanceller() = default;

bool EchoCanceller::start(bool cancelEcho, bool suppressNoise, QString& error)
{
    stop();
    if (!cancelEcho && !suppressNoise)
        return true;

    webrtc::Config config;
    // The speakers' path is longer and less steady than a phone's: the long
    // filter, and a delay the canceller finds on its own rather than the one
    // a desktop sound server would report.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    std::unique_ptr<webrtc::AudioProcessing> created(webrtc::AudioProcessing::Create(config));
    const webrtc::ProcessingConfig streams = {{
        webrtc::StreamConfig(kEngineRate, kChannels),
        webrtc::StreamConfig(kEngineRate, kChannels),
        webrtc::StreamConfig(kEngineRate, kChannels),
        webrtc::StreamConfig(kEngineRate, kChannels),
    }};
    bool ok = created && created->Initialize(streams) == webrtc::AudioProcessing::kNoError;
    if (ok) {
        // Only what was asked for: the microphone is otherwise left as it is.
        ok =
            created->high_pass_filter()->Enable(false) == webrtc::AudioProcessing::kNoError &&
            created->gain_control()->Enable(false) == webrtc::AudioProcessing::kNoError &&
            created->echo_cancellation()->Enable(cancelEcho) == webrtc::AudioProcessing::kNoError &&
            created->noise_suppression()->Enable(suppressNoise) ==
                webrtc::AudioProcessing::kNoError;
    }
    if (ok && cancelEcho) {
        ok =
            created->echo_cancellation()->set_suppression_level(
                webrtc::EchoCancellation::kLowSuppression) == webrtc::AudioProcessing::kNoError &&
            created->echo_cancellation()->enable_delay_logging(true) ==
                webrtc::AudioProcessing::kNoError &&
            created->echo_cancellation()->enable_metrics(true) == webrtc::AudioProcessing::kNoError;
    }
    if (ok && suppressNoise) {
        ok = created->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate) ==
             webrtc::AudioProcessing::kNoError;
    }
    if (!ok) {
        error = QCoreApplication::translate("tb::RecorderWorker",
                                            "Не удалось включить подавление эха и шума");
        return false;
    }
    processor = std::move(created);
    std::fill(nearOut.begin(), nearOut.end(), 0.0f);
    std::fill(farOut.begin(), farOut.end(), 0.0f);
    std::fill(rawOut.begin(), rawOut.end(), 0.0f);
    filled = 0;
    echoHeldFrames = 0;
    return true;
}

void EchoCanceller::stop()
{
    processor.reset();
    filled = 0;
}

void EchoCanceller::setDelayHint(int milliseconds)
{
    delayMs = std::clamp(milliseconds, 0, kMaxDelayHintMs);
}

void EchoCanceller::process(float* microphone, float* otherSide, float* rawMicrophone, int frames)
{
    if (!processor)
        return;
    for (int n = 0; n < frames; ++n) {
        const size_t k = size_t(filled);
        nearIn[k] = microphone[n];
        farIn[k] = otherSide[n];
        microphone[n] = nearOut[k];
        otherSide[n] = farOut[k];
        if (rawMicrophone)
            rawMicrophone[n] = rawOut[k];
        if (++filled == kFrameFrames) {
            processFrame();
            filled = 0;
        }
    }
}

void EchoCanceller::processFrame()
{
    // Kept before processing: the processing works in place.
    std::copy(nearIn.begin(), nearIn.end(), rawOut.begin());
    std::copy(farIn.begin(), farIn.end(), farOut.begin());
    const webrtc::StreamConfig stream(kEngineRate, kChannels);
    const float* far[] = {farIn.data()};
    float* reverseOut[] = {farIn.data()};
    const float* nearSource[] = {nearIn.data()};
    float* nearDestination[] = {nearOut.data()};
    // A failing frame is passed on untouched: a call with echo is better
    // than a call with holes.
    if (processor->ProcessReverseStream(far, stream, stream, reverseOut) !=
        webrtc::AudioProcessing::kNoError) {
        std::copy(rawOut.begin(), rawOut.end(), nearOut.begin());
        return;
    }
    processor->set_stream_delay_ms(delayMs);
    const bool failed = processor->ProcessStream(nearSource, stream, stream, nearDestination) !=
                        webrtc::AudioProcessing::kNoError;
    // Where the canceller hears no echo at all (a headset), even its light
    // touch on the voice is not worth having; noise, when asked for, is
    // still taken out.
    const bool echoOnly = processor->echo_cancellation()->is_enabled() &&
                          !processor->noise_suppression()->is_enabled();
    webrtc::EchoCancellation::Metrics metrics;
    if (echoOnly &&
        processor->echo_cancellation()->GetMetrics(&metrics) == webrtc::AudioProcessing::kNoError &&
        metrics.a_nlp.instant >= kModelledEchoDb)
        echoHeldFrames = kEchoHoldFrames;
    else if (echoHeldFrames > 0)
        --echoHeldFrames;
    if (failed ||
        (echoOnly && (echoHeldFrames == 0 || !processor->echo_cancellation()->stream_has_echo())))
        std::copy(rawOut.begin(), rawOut.end(), nearOut.begin());
}

} // namespace tb
