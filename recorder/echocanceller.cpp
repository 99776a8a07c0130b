#include "recorder/echocanceller.h"

#include "recorder/dotproduct.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <speex/speex_echo.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace tb {

namespace {

constexpr int kChannels = 1;
constexpr int kLowFrameFrames = EchoCanceller::kFrameFrames / 2;
static_assert(EchoCanceller::kFrameFrames % 2 == 0, "the lower band takes every other frame");
static_assert(EchoCanceller::kLatencyFrames < EchoCanceller::kFrameFrames,
              "the microphone waits less than a frame");
constexpr qint64 kMaxDelayFrames = qint64(kEngineRate) * EchoDelayEstimator::kMaxDelayMs / 1000;
// The microphone's stretch an echo found roughly is placed exactly with.
constexpr int kAcquireFrames = kEngineRate / 2;
// Around the rough delay, which is good to a decimated sample and its
// smear: a millisecond either way.
constexpr qint64 kAcquireSpanFrames = kEngineRate / 1000;
// A rough delay 2 ms from the followed one is an echo somewhere else: a
// new device, or a restarted loop. It is placed anew, and the room learnt
// anew with it.
constexpr double kRealignFrames = kEngineRate * 2 / 1000.0;
// The interpolation reads two frames either side; the shape of the peak
// four more, as far as the echo moves in the half second an echo found
// roughly is placed with, between two clocks 300 ppm apart.
constexpr int kShapeHalf = 4;
constexpr int kInterpolationReach = 2;
// The positions that share one set of interpolation weights.
constexpr int kWeightsRun = 8;
constexpr qint64 kHistoryFrames = kMaxDelayFrames + kAcquireFrames + EchoCanceller::kFrameFrames +
                                  4 * (kShapeHalf + kInterpolationReach);
// The model's stretch starts this much before the echo's first arrival, and
// lasts kTailFrames for the room's reflections after it.
constexpr double kLeadFrames = kEngineRate * 10 / 1000.0;
constexpr double kMinDelayFrames = kLeadFrames + kShapeHalf + kInterpolationReach + 1;
// The peak's shape is smoothed over about five frames (0.2 s); the delay
// follows it in a critically damped loop of about a second, slow beside
// that smoothing, and fast beside the drift of two clocks.
constexpr double kShapeSmoothing = 0.64;
constexpr double kLoopProportional = 0.32;
constexpr double kLoopIntegral = 0.04;
// Two sound cards differ by a few hundred parts per million at most.
constexpr double kMaxRate = EchoCanceller::kFrameFrames * 1e-3;
// Where the microphone hears that little of the other side, both sides
// talk at once or the other side is silent, and the peak says nothing. For
// two seconds of the other side talking so, the echo is lost.
constexpr double kFollowCorrelation = 0.1;
constexpr double kClearCorrelation = 0.6;
constexpr int kCheckFrames = 2 * kEngineRate / EchoCanceller::kFrameFrames;
constexpr double kSlipFrames = 12.0;
constexpr double kSlipMargin = 1.2;
constexpr double kUnmeasuredRateKeep = 0.98;
// The echo's loudness is learnt where the correlation says the microphone
// is mostly echo, over about a second; a microphone 6 dB above what that
// echo explains hears the user talking.
constexpr double kGainCorrelation = 0.5;
constexpr double kGainSmoothing = 0.19;
constexpr double kNearTalkExcess = 4.0;
constexpr double kSlowestPace = 0.05;
constexpr int kLostFrames = 2 * kEngineRate / EchoCanceller::kFrameFrames;
constexpr double kAudibleMeanSquare = 1e-6;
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

size_t slotOf(qint64 frame, qint64 size)
{
    return size_t(((frame % size) + size) % size);
}

// A frame into a ring, in at most two pieces, where it wraps.
void toRing(const float* frame, qint64 first, std::vector<float>& ring)
{
    const size_t start = slotOf(first, qint64(ring.size()));
    const size_t head = std::min(size_t(EchoCanceller::kFrameFrames), ring.size() - start);
    std::copy_n(frame, head, ring.begin() + qsizetype(start));
    std::copy_n(frame + head, size_t(EchoCanceller::kFrameFrames) - head, ring.begin());
}

} // namespace

void EchoCanceller::EchoDeleter::operator()(SpeexEchoState_* state) const
{
    speex_echo_state_destroy(state);
}

EchoCanceller::EchoCanceller()
    : history(size_t(kHistoryFrames), 0.0f), microphoneHistory(size_t(kAcquireFrames), 0.0f),
      acquireFrames(size_t(kAcquireFrames), 0.0f), reference(kFrameFrames + 2 * kShapeHalf),
      microphoneDelay(kEchoLatencyFrames, 0.0f), lowMicrophone(kLowFrameFrames),
      lowReference(kLowFrameFrames), lowEcho(kLowFrameFrames), echoEstimate(kFrameFrames),
      nearSamples(kLowFrameFrames), farSamples(kLowFrameFrames), cleanSamples(kLowFrameFrames)
{
    noiseStage.reserve(size_t(kNoiseLagFrames + kFrameFrames + kNoiseFrameFrames));
    restart();
}

EchoCanceller::~EchoCanceller() = default;

bool EchoCanceller::start(bool cancelEcho, bool suppressNoise, QString& error)
{
    stop();
    if (cancelEcho) {
        echo.reset(speex_echo_state_init(kLowFrameFrames, kTailFrames / 2));
        int rate = kEngineRate / 2;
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
    locked = false;
    echoGain2 = 0.0;
    nearTalking = false;
    trackedDelay = 0.0;
    delayRate = 0.0;
    lastReferenceDelay = 0.0;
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
    std::fill(microphoneHistory.begin(), microphoneHistory.end(), 0.0f);
    historyEnd = 0;
    sinceCheck = 0;
    microphoneDown.reset();
    referenceDown.reset();
    echoUp.reset();
    std::fill(microphoneDelay.begin(), microphoneDelay.end(), 0.0f);
    noiseStage.assign(size_t(kNoiseLagFrames), 0.0f);
    noiseThrough = noiseStage.size();
    peakShape.fill(0.0);
    microphoneEnergy = 0.0;
    otherSideEnergy = 0.0;
}

const float* EchoCanceller::span(qint64 first, int count)
{
    // The ring in one piece: interpolation reads on without asking where
    // it wraps.
    spanFrames.resize(size_t(count));
    const size_t start = slotOf(first, kHistoryFrames);
    const size_t head = std::min(size_t(count), size_t(kHistoryFrames) - start);
    std::copy_n(history.begin() + qsizetype(start), head, spanFrames.begin());
    std::copy_n(history.begin(), size_t(count) - head, spanFrames.begin() + qsizetype(head));
    return spanFrames.data();
}

namespace {

// An interpolation's weights for the frames x[-1] to x[2].
struct Weights
{
    float w[4];
};

// Catmull-Rom's weights for the four frames around a point t past the
// second: flat to within a fraction of a decibel up to the highest a call
// carries.
inline Weights weightsAt(double t)
{
    const double t2 = t * t;
    const double t3 = t2 * t;
    return {{float(0.5 * (-t + 2.0 * t2 - t3)), float(0.5 * (2.0 - 5.0 * t2 + 3.0 * t3)),
             float(0.5 * (t + 4.0 * t2 - 3.0 * t3)), float(0.5 * (t3 - t2))}};
}

inline float interpolate(const float* x, const Weights& weights)
{
    return weights.w[0] * x[-1] + weights.w[1] * x[0] + weights.w[2] * x[1] + weights.w[3] * x[2];
}

} // namespace

void EchoCanceller::gather(double first, double step, int count, float* out)
{
    // The frames the positions first, first + step, ... lie between, and
    // the interpolation's reach either side.
    const double last = first + step * (count - 1);
    const qint64 from = qint64(std::floor(std::min(first, last))) - kInterpolationReach;
    const qint64 to = qint64(std::floor(std::max(first, last))) + kInterpolationReach + 1;
    const float* x = span(from, int(to - from));
    // A moving delay changes the step by a thousandth of a frame at most:
    // over a few frames the positions lie as far between their frames as
    // at their middle, to within a few thousandths of a frame.
    for (int n = 0; n < count; n += kWeightsRun) {
        const int run = std::min(kWeightsRun, count - n);
        const double start = first + step * n;
        const double base = std::floor(start);
        const double middle = start + step * 0.5 * (run - 1);
        const Weights weights = weightsAt(middle - base - 0.5 * (run - 1));
        const float* at = x + (qint64(base) - from);
        for (int i = 0; i < run; ++i)
            out[n + i] = interpolate(at + i, weights);
    }
}

void EchoCanceller::process(const float* microphone, const float* otherSide, float* cleaned)
{
    if (echo) {
        estimator.add(microphone, otherSide, kFrameFrames);
        toRing(otherSide, historyEnd, history);
        toRing(microphone, historyEnd, microphoneHistory);
        historyEnd += kFrameFrames;
        const qint64 rough = estimator.delayFrames();
        // Once followed, the echo is only looked for elsewhere when it has
        // been lost where it was: the rough estimate lags behind a moving
        // echo, and now and then settles on a reflection for a moment.
        double position = 0.0;
        double strength = 0.0;
        double strengthAround = 0.0;
        if (rough >= 0 && historyEnd >= kAcquireFrames + rough + kAcquireSpanFrames &&
            (!locked || (lostFrames >= kLostFrames &&
                         std::fabs(double(rough) - trackedDelay) > kRealignFrames)) &&
            findPeak(rough, position, strength, strengthAround))
            acquire(position);
        if (locked)
            followEcho(microphone);
        // Each frame's peak is narrow beside a tone-like voice's: under the
        // user's own voice the loop can slip onto a neighbouring crest of
        // it. Half a second of both sides, every two seconds, tells the
        // crests apart.
        // Not while the user talks, whose voice then makes most of that
        // half second's correlation too: it is checked as soon as the user
        // stops.
        if (locked && ++sinceCheck >= kCheckFrames && !nearTalking) {
            sinceCheck = 0;
            // Where the echo was in the middle of that half second, had the
            // loop followed it.
            const double lag = delayRate * kAcquireFrames / (2.0 * kFrameFrames);
            const double expected = trackedDelay - lag;
            if (findPeak(qint64(std::lrint(expected)), position, strength, strengthAround) &&
                std::fabs(position - expected) > kSlipFrames &&
                strength > kSlipMargin * strengthAround) {
                const double rate = delayRate;
                acquire(position + lag);
                delayRate = rate;
            }
        }
        estimator.setRelaxed(locked && lostFrames == 0);

        // The delay moves within the frame too, from where the last one left
        // it: a step at each frame's start would be a seam in the reference
        // that the model hears as a change of the room.
        const double referenceDelay = locked ? trackedDelay - kLeadFrames : 0.0;
        const double step = (referenceDelay - lastReferenceDelay) / kFrameFrames;
        const qint64 first = historyEnd - kFrameFrames;
        // Frame first + n is read at first + n - (last + step * (n + 1)).
        gather(double(first) - lastReferenceDelay - step, 1.0 - step, kFrameFrames,
               reference.data());
        lastReferenceDelay = referenceDelay;
        microphoneDown.decimate(microphone, kFrameFrames, lowMicrophone.data());
        referenceDown.decimate(reference.data(), kFrameFrames, lowReference.data());
        for (int j = 0; j < kLowFrameFrames; ++j) {
            nearSamples[size_t(j)] = toSample(lowMicrophone[size_t(j)]);
            farSamples[size_t(j)] = toSample(lowReference[size_t(j)]);
        }
        speex_echo_cancellation(echo.get(), nearSamples.data(), farSamples.data(),
                                cleanSamples.data());
        // What the model took out: the echo, and the little below 50 Hz its
        // own filter drops.
        for (int j = 0; j < kLowFrameFrames; ++j)
            lowEcho[size_t(j)] =
                lowMicrophone[size_t(j)] - float(cleanSamples[size_t(j)]) * kSampleUnscale;
        echoUp.interpolate(lowEcho.data(), kLowFrameFrames, echoEstimate.data());
    }
    // The microphone as it came, as late as the echo's estimate.
    const size_t staged = noiseStage.size();
    noiseStage.resize(staged + kFrameFrames);
    float* into = noiseStage.data() + staged;
    std::copy(microphoneDelay.begin(), microphoneDelay.end(), into);
    std::copy_n(microphone, kFrameFrames - kEchoLatencyFrames, into + kEchoLatencyFrames);
    if (echo) {
        for (int n = 0; n < kFrameFrames; ++n)
            into[n] -= echoEstimate[size_t(n)];
    }
    std::copy(microphone + kFrameFrames - kEchoLatencyFrames, microphone + kFrameFrames,
              microphoneDelay.begin());
    // Whole frames of the noise suppressor's; without it, the same wait, so
    // that the microphone is as late either way.
    const size_t through =
        noiseThrough + (noiseStage.size() - noiseThrough) / kNoiseFrameFrames * kNoiseFrameFrames;
    if (noise) {
        const webrtc::StreamConfig stream(kEngineRate, kChannels);
        for (size_t offset = noiseThrough; offset < through; offset += kNoiseFrameFrames) {
            float* frame = noiseStage.data() + offset;
            const float* source[] = {frame};
            float* destination[] = {frame};
            // A frame the suppressor fails on is kept as it came: noise is
            // better than a hole.
            noise->ProcessStream(source, stream, stream, destination);
        }
    }
    noiseThrough = through;
    std::copy_n(noiseStage.begin(), kFrameFrames, cleaned);
    noiseStage.erase(noiseStage.begin(), noiseStage.begin() + kFrameFrames);
    noiseThrough -= kFrameFrames;
}

bool EchoCanceller::findPeak(qint64 around, double& position, double& strength,
                             double& strengthAround)
{
    const qint64 from = std::max<qint64>(around - kAcquireSpanFrames, qint64(kMinDelayFrames));
    const qint64 to = std::min<qint64>(around + kAcquireSpanFrames, kMaxDelayFrames);
    if (from > to)
        return false;
    // The microphone's last half second and the other side's before it, in
    // one piece each.
    const float* far = span(historyEnd - kAcquireFrames - to, int(to - from) + kAcquireFrames);
    const size_t start = slotOf(historyEnd - kAcquireFrames, kAcquireFrames);
    std::rotate_copy(microphoneHistory.begin(), microphoneHistory.begin() + qsizetype(start),
                     microphoneHistory.end(), acquireFrames.begin());
    // Every other lag first: a voice below 12 kHz changes little from one
    // lag to the next, so the strongest is then next to one of those. Its
    // neighbours after, for the peak's shape.
    const auto strengthAt = [&](qint64 lag) {
        return std::fabs(dotProduct(acquireFrames.data(), far + (to - lag), kAcquireFrames));
    };
    correlation.assign(size_t(to - from + 1), -1.0);
    const auto value = [&](qint64 lag) {
        double& known = correlation[size_t(lag - from)];
        if (known < 0.0)
            known = strengthAt(lag);
        return known;
    };
    qint64 coarse = from;
    for (qint64 lag = from; lag <= to; lag += 2) {
        if (value(lag) > value(coarse))
            coarse = lag;
    }
    qint64 top = coarse;
    for (const qint64 lag : {coarse - 1, coarse + 1}) {
        if (lag >= from && lag <= to && value(lag) > value(top))
            top = lag;
    }
    const size_t best = size_t(top - from);
    double offset = 0.0;
    if (top > from && top < to) {
        const double a = value(top - 1);
        const double b = value(top);
        const double c = value(top + 1);
        const double curve = a - 2.0 * b + c;
        if (curve < 0.0)
            offset = std::clamp(0.5 * (a - c) / curve, -0.5, 0.5);
    }
    position = double(from) + double(best) + offset;
    strength = correlation[best];
    strengthAround = value(std::clamp<qint64>(around, from, to));
    return true;
}

void EchoCanceller::acquire(double at)
{
    trackedDelay = at;
    delayRate = 0.0;
    lostFrames = 0;
    sinceCheck = 0;
    peakShape.fill(0.0);
    microphoneEnergy = 0.0;
    otherSideEnergy = 0.0;
    clearness = kClearCorrelation;
    echoGain2 = 0.0;
    nearTalking = false;
    locked = true;
    // The model learnt the room at another delay: it would subtract the
    // echo where it no longer is.
    speex_echo_state_reset(echo.get());
    lastReferenceDelay = trackedDelay - kLeadFrames;
}

void EchoCanceller::followEcho(const float* microphone)
{
    // The other side at the followed delay and two frames either way, for
    // the correlation's value there.
    const double base = double(historyEnd - kFrameFrames) - trackedDelay - kShapeHalf;
    gather(base, 1.0, int(reference.size()), reference.data());
    std::array<double, 2 * kShapeHalf + 1> shape{};
    // A later lag reads the other side further back.
    for (int k = -kShapeHalf; k <= kShapeHalf; ++k)
        shape[size_t(k + kShapeHalf)] =
            dotProduct(microphone, reference.data() + kShapeHalf - k, kFrameFrames);
    const double nearEnergy = dotProduct(microphone, microphone, kFrameFrames);
    const float* far = reference.data() + kShapeHalf;
    const double farEnergy = dotProduct(far, far, kFrameFrames);
    // The user's own voice under the echo makes each frame's peak a worse
    // guess: the shape is then smoothed longer, and the delay follows it
    // more slowly, alike, so that the loop keeps its damping.
    const double pace = std::clamp(std::pow(clearness / kClearCorrelation, 2.0), kSlowestPace, 1.0);
    const double smoothing = kShapeSmoothing * pace;
    for (size_t k = 0; k < peakShape.size(); ++k)
        peakShape[k] += smoothing * (shape[k] - peakShape[k]);
    microphoneEnergy += smoothing * (nearEnergy - microphoneEnergy);
    otherSideEnergy += smoothing * (farEnergy - otherSideEnergy);

    // The drift goes on while there is nothing to measure it by.
    trackedDelay += delayRate;
    size_t top = 1;
    for (size_t k = 1; k + 1 < peakShape.size(); ++k) {
        if (std::fabs(peakShape[k]) > std::fabs(peakShape[top]))
            top = k;
    }
    const double scale = std::sqrt(microphoneEnergy * otherSideEnergy);
    clearness = scale > 0.0 ? std::fabs(peakShape[top]) / scale : 0.0;
    // How loud the echo is beside the other side, learnt while it is most
    // of what the microphone hears: a microphone much louder than that
    // hears the user, not an echo gone elsewhere.
    if (clearness >= kGainCorrelation && otherSideEnergy > 0.0) {
        const double gain = peakShape[top] / otherSideEnergy;
        echoGain2 += kGainSmoothing * (gain * gain - echoGain2);
    }
    const double expectedEcho = echoGain2 * otherSideEnergy;
    nearTalking = expectedEcho > 0.0 && microphoneEnergy > kNearTalkExcess * expectedEcho;
    if (clearness < kFollowCorrelation) {
        // Unmeasured, a drift is believed less and less: a loop that holds
        // its latency swings back, and two clocks are met again as soon as
        // the other side talks alone.
        delayRate *= kUnmeasuredRateKeep;
        if (farEnergy >= kAudibleMeanSquare * kFrameFrames && !nearTalking)
            ++lostFrames;
        return;
    }
    lostFrames = 0;
    // A speaker wired the other way round echoes upside down.
    const double sign = peakShape[top] < 0.0 ? -1.0 : 1.0;
    const double a = sign * peakShape[top - 1];
    const double b = sign * peakShape[top];
    const double c = sign * peakShape[top + 1];
    const double curve = a - 2.0 * b + c;
    double error = 0.0;
    if (top == 1 && a > b) {
        // The peak lies beyond the stretch looked at: the first estimate
        // was off, or the echo moved faster than followed. Towards it, as
        // far as the stretch reaches.
        error = -double(kShapeHalf);
    } else if (top + 2 == peakShape.size() && c > b) {
        error = double(kShapeHalf);
    } else if (curve < 0.0) {
        error = std::clamp(double(top) - kShapeHalf + 0.5 * (a - c) / curve, -double(kShapeHalf),
                           double(kShapeHalf));
    } else {
        return;
    }
    delayRate = std::clamp(delayRate + kLoopIntegral * pace * pace * error, -kMaxRate, kMaxRate);
    trackedDelay = std::clamp(trackedDelay + kLoopProportional * pace * error, kMinDelayFrames,
                              double(kMaxDelayFrames));
}

} // namespace tb
