#include "recorder/timelinemixer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <soxr.h>

namespace tb {

namespace {

// The engine's capacity per track; also the window a block may be written
// into, so a slot is never reused before its own frame has been read.
constexpr qint64 kRingFrames = kEngineCapacityFrames;
// A stream further than this from where it is expected has not drifted
// there: it stopped or skipped, and jumps to its own time once it has stayed
// off on the same side for kStrayLimitFrames (half a second) of its own
// audio, or at once when it is off by more than kLeapFrames. A server that hands audio over
// once per cycle of its own, or a program held up for a moment, scatters
// single stamps by tens of milliseconds; following each of them would cut
// or double the audio at every one.
constexpr qint64 kReanchorFrames = 960;
constexpr qint64 kStrayLimitFrames = kEngineRate / 2;
// A stream whose audio came unbroken, off by less than twice the distance,
// did not skip: its stamps swing a little beyond the wander seen so far
// with the server's timing reports (pipewire-pulse's by 50 ms for most of a
// second), so it is left in place for longer.
constexpr qint64 kUnbrokenStrayLimitFrames = 3 * kEngineRate;
constexpr double kSwingFactor = 2.0;
// One whose audio came unbroken and stays off by up to this much lost none
// of it on its way to us: the server was held up and skipped a cycle or two
// of its graph (pipewire-pulse's are 21 ms each), and counts every later
// block that much late. It is glided onto its stamps rather than jumped
// there, which would cut or double audio that came whole a second time,
// seconds after the server's own break. Further off, it moved: a stream
// taken up after a stall of its own hands its first blocks over all at
// once, hundreds of milliseconds off, and is best put in its place at once.
constexpr double kGlideFrames = kEngineRate / 10.0; // 100 ms
constexpr qint64 kLeapFrames = kEngineRate / 4;
// A server whose timing reports wander (pipewire-pulse's move by a good part
// of its 21 ms cycle, back and forth) would cross that distance with a
// stream that never broke: the distance grows to twice the largest wander
// the stream has shown lately, up to kMaxReanchorFrames.
constexpr double kWanderMargin = 2.0;
constexpr double kWanderMemorySeconds = 10.0;
constexpr double kMaxReanchorFrames = 3600.0; // 75 ms
// Until its smoothed error leaves this band a stream's stamps are taken for
// jitter and nothing is changed: a stream on the steady clock passes through
// sample for sample.
constexpr double kDeadBandFrames = 48.0; // 1 ms
// The drift follower: a second-order loop (natural frequency 0.2 rad/s,
// critically damped) on the placement error smoothed over two seconds, so
// ±3 ms of jitter moves the stream by a fraction of a millisecond while a
// constant drift is followed with no lasting error.
constexpr double kErrorSmoothingSeconds = 2.0;
constexpr double kLoopFrequency = 0.2;
constexpr double kProportionalGain = 2.0 * kLoopFrequency / kEngineRate;
constexpr double kIntegralGain = kLoopFrequency * kLoopFrequency / kEngineRate;
// 500 ppm (under a cent) covers sound cards' drift with room to spare and is
// never heard; a tone keeps its pitch to a quarter of a hertz.
constexpr double kMaxCorrection = 0.0005;
// The glide's rate: 0.5 % takes 40 ms in 8 s, and bends a voice by a
// twelfth of a semitone meanwhile.
constexpr double kCatchUpCorrection = 0.005;
constexpr int kConverterLimit = 128;
constexpr qint64 kOutputReserve = 512;
constexpr int kMaxChannels = 32;
constexpr int kMinSampleRate = 8000;
constexpr float kLevelDecay = 0.85f;
// About -1 dBFS, leaving the encoder some headroom.
constexpr double kLimiterCeiling = 0.891250938;
// e^(-1/3840) and its complement: an 80 ms release at 48 kHz.
constexpr double kLimiterRelease = 0.9997396172388102;
constexpr double kLimiterAttack = 0.0002603827611897813;
static_assert(kEngineRate == 48'000,
              "the limiter's time constants are worked out for the engine's rate");

constexpr float kFrontWeight = 1.0f;
constexpr float kLfeWeight = 0.0f;
constexpr float kOtherWeight = 0.70710677f;
constexpr int kFrontLeftBit = 0;
constexpr int kFrontRightBit = 1;
constexpr int kLfeBit = 3;

float channelWeight(int bit)
{
    if (bit == kFrontLeftBit || bit == kFrontRightBit) {
        return kFrontWeight;
    }
    if (bit == kLfeBit) {
        return kLfeWeight;
    }
    return kOtherWeight;
}

bool isFinite(float value)
{
    return std::fabs(value) <= std::numeric_limits<float>::max();
}

// Frame of the timeline at which a block's first frame was captured.
qint64 blockFrame(qint64 timestamp, qint64 origin)
{
    qint64 difference = 0;
    const double nanoseconds = __builtin_sub_overflow(timestamp, origin, &difference)
                                   ? static_cast<double>(timestamp) - static_cast<double>(origin)
                                   : static_cast<double>(difference);
    return std::llround(nanoseconds * kEngineRate / double(kNsPerSecond));
}

// Weighted mono mix of the block's whole frames. False when every channel
// weighs nothing, so the block carries nothing worth hearing.
bool downmix(const AudioBlock& block, std::vector<float>& mono)
{
    const int channels = block.channels;
    const qsizetype frames = block.samples.size() / channels;
    const float* in = block.samples.constData();

    std::vector<float> weights(static_cast<size_t>(channels), 1.0f);
    if (block.channelMask != 0) {
        int k = 0;
        for (int bit = 0; bit < 64 && k < channels; ++bit) {
            if (block.channelMask & (quint64(1) << bit)) {
                weights[static_cast<size_t>(k++)] = channelWeight(bit);
            }
        }
    }
    float total = 0.0f;
    for (const float weight : weights) {
        total += weight;
    }
    if (total == 0.0f) {
        return false;
    }

    mono.resize(size_t(frames));
    if (channels == 1 && weights[0] == 1.0f) {
        // The common microphone and single-stream case: x * 1 / 1 is x.
        for (qsizetype i = 0; i < frames; ++i) {
            mono[size_t(i)] = isFinite(in[i]) ? in[i] : 0.0f;
        }
        return true;
    }
    for (qsizetype i = 0; i < frames; ++i) {
        const float* frame = in + i * channels;
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) {
            if (isFinite(frame[c])) {
                sum += weights[static_cast<size_t>(c)] * frame[c];
            }
        }
        const float value = sum / total;
        // Finite channels can still overflow when summed; such a frame is
        // worth nothing and would spread through the resampler's filter.
        mono[size_t(i)] = isFinite(value) ? value : 0.0f;
    }
    return true;
}

// A slot holds the sum of a track's streams, which may leave the range
// or, summed, even overflow.
float sideSample(float value)
{
    return isFinite(value) ? std::clamp(value, -1.0f, 1.0f) : 0.0f;
}

} // namespace

TimelineMixer::Lane::Converter::~Converter()
{
    if (resampler) {
        soxr_delete(resampler);
    }
}

TimelineMixer::Lane::Lane() : samples(kRingFrames, 0.0f), slotFrames(kRingFrames, -1) {}

TimelineMixer::TimelineMixer()
    : stagedMicrophone(EchoCanceller::kFrameFrames),
      stagedRaw(EchoCanceller::kFrameFrames + EchoCanceller::kLatencyFrames),
      stagedOtherSide(EchoCanceller::kFrameFrames + EchoCanceller::kLatencyFrames)
{
    reset(0);
}

TimelineMixer::~TimelineMixer() = default;

void TimelineMixer::reset(qint64 newOrigin)
{
    origin = newOrigin;
    readPosition = 0;
    restage();
    limiterGain = 1.0;
    for (auto& lane : lanes) {
        lane.reset();
        lane = std::make_unique<Lane>();
    }
}

void TimelineMixer::push(Track which, const AudioBlock& block)
{
    if (block.channels < 1 || block.channels > kMaxChannels || block.sampleRate < kMinSampleRate ||
        block.samples.isEmpty()) {
        return;
    }
    Lane& track = lane(which);

    auto found = track.converters.find(block.streamKey);
    if (found == track.converters.end()) {
        // Streams come and go with the applications that play them; a table
        // that keeps growing is emptied, and the survivors are placed anew.
        if (track.converters.size() >= kConverterLimit) {
            track.converters.clear();
        }
        found = track.converters.insert(block.streamKey, std::make_shared<Lane::Converter>());
    }
    const std::shared_ptr<Lane::Converter> converter = found.value();

    std::vector<float> mono;
    if (!downmix(block, mono)) {
        return;
    }
    const size_t frames = mono.size();

    if (converter->inputRate != block.sampleRate) {
        if (converter->resampler) {
            soxr_delete(converter->resampler);
            converter->resampler = nullptr;
        }
        // The rate is only recorded once a resampler for it exists, so that
        // a failure here is tried again rather than mixing at the wrong rate.
        converter->inputRate = 0;
        converter->nextFrame = -1;
        if (block.sampleRate != kEngineRate) {
            soxr_error_t error = nullptr;
            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_LQ, 0);
            converter->resampler =
                soxr_create(block.sampleRate, kEngineRate, 1, &error, nullptr, &quality, nullptr);
            if (error || !converter->resampler) {
                if (converter->resampler) {
                    soxr_delete(converter->resampler);
                    converter->resampler = nullptr;
                }
                throw std::runtime_error("Не удалось создать преобразователь частоты");
            }
        }
        converter->inputRate = block.sampleRate;
    }

    const qint64 t = blockFrame(block.timestamp, origin);
    Lane::Converter& c = *converter;
    double expected = double(c.nextFrame) + c.follower.pending();
    if (c.resampler) {
        expected += soxr_delay(c.resampler);
    }
    const double placementError = double(t) - expected;
    const double deviation = std::fabs(placementError);
    const int side = placementError > 0.0 ? 1 : -1;
    const double reanchorFrames =
        std::clamp(kWanderMargin * c.wanderFrames, double(kReanchorFrames), kMaxReanchorFrames);
    const bool stray = deviation > reanchorFrames;
    if (stray) {
        if (c.straySign != side) {
            c.strayFrames = 0;
            c.straySign = side;
        }
        c.strayFrames += qint64(frames);
    } else {
        c.strayFrames = 0;
        c.straySign = 0;
    }
    const bool swing = block.unbroken && deviation <= kSwingFactor * reanchorFrames;
    const qint64 strayLimit = swing ? kUnbrokenStrayLimitFrames : kStrayLimitFrames;
    const bool leap = deviation > double(kLeapFrames);
    const bool settled = stray && c.strayFrames > strayLimit;
    const bool glide = settled && !leap && (swing || (block.unbroken && deviation <= kGlideFrames));
    const bool moved = leap || (settled && !glide);
    if (glide) {
        c.catchUpSign = side;
    } else if (c.catchUpSign != side) {
        // On its stamps, or past them.
        c.catchUpSign = 0;
    }
    if (c.nextFrame < 0 || moved) {
        // A first block or a real discontinuity: placed at its own time. The
        // drift and the wander learnt so far belong to the device and are
        // kept.
        if (c.resampler) {
            soxr_clear(c.resampler);
        }
        c.follower.clear();
        c.nextFrame = t;
        c.smoothedError = 0.0;
        c.strayFrames = 0;
        c.straySign = 0;
        c.catchUpSign = 0;
    } else if (c.catchUpSign != 0) {
        c.follower.setCorrection(c.catchUpSign * kCatchUpCorrection);
    } else if (stray) {
        // Placed where it belongs until it has shown that it moved; a stray
        // stamp says nothing of the device's clock either.
    } else {
        const double seconds = double(frames) / block.sampleRate;
        c.wanderFrames = std::max(std::fabs(placementError - c.smoothedError),
                                  c.wanderFrames * std::exp(-seconds / kWanderMemorySeconds));
        c.smoothedError +=
            (placementError - c.smoothedError) * std::min(1.0, seconds / kErrorSmoothingSeconds);
        // Once the stream is seen to drift, all of its error is followed.
        double outside = c.smoothedError;
        if (!c.follower.engaged()) {
            outside = std::clamp(c.smoothedError, -kDeadBandFrames, kDeadBandFrames);
            outside = c.smoothedError - outside;
        }
        // While the correction is at its limit the integral stands still,
        // or a large offset would be overshot by as much again.
        const double integral = c.integral + outside * seconds;
        const double wanted = kProportionalGain * outside + kIntegralGain * integral;
        if (std::fabs(wanted) <= kMaxCorrection) {
            c.integral = integral;
        }
        const double correction =
            std::clamp(kProportionalGain * outside + kIntegralGain * c.integral, -kMaxCorrection,
                       kMaxCorrection);
        if (correction != c.follower.correction()) {
            c.follower.setCorrection(correction);
        }
    }

    const float* resampledData = mono.data();
    size_t resampledFrames = frames;
    std::vector<float> resampled;
    // An empty input would tell libsoxr that the stream has ended.
    if (c.resampler && frames > 0) {
        const qint64 capacity =
            (qint64(frames) * kEngineRate + block.sampleRate - 1) / block.sampleRate +
            kOutputReserve;
        resampled.resize(size_t(capacity));
        size_t consumed = 0;
        size_t done = 0;
        const soxr_error_t error = soxr_process(c.resampler, mono.data(), frames, &consumed,
                                                resampled.data(), resampled.size(), &done);
        if (error || consumed < frames) {
            throw std::runtime_error("Ошибка преобразования аудио");
        }
        resampledData = resampled.data();
        resampledFrames = done;
    }
    const float* output = resampledData;
    size_t produced = resampledFrames;
    std::vector<float> followed;
    if (c.follower.engaged()) {
        followed.reserve(resampledFrames + resampledFrames / 256 + 4);
        c.follower.process(resampledData, resampledFrames, followed);
        output = followed.data();
        produced = followed.size();
    } else {
        c.follower.passThrough(resampledData, resampledFrames);
    }

    track.level *= kLevelDecay;
    // Only the part inside [takenUntil, takenUntil + ring - 1] is kept:
    // earlier frames were taken already, later ones would overwrite slots
    // that are still waiting to be taken.
    const qint64 first = converter->nextFrame;
    const qint64 begin = std::clamp<qint64>(takenUntil - first, 0, qint64(produced));
    const qint64 end =
        std::clamp<qint64>(takenUntil + kRingFrames - first, begin, qint64(produced));
    if (begin < end) {
        float* ring = track.samples.data();
        qint64* frameOf = track.slotFrames.data();
        float level = track.level;
        qint64 frame = first + begin;
        size_t slot = size_t(frame % kRingFrames);
        for (qint64 i = begin; i < end; ++i, ++frame) {
            const float y = output[i];
            if (frameOf[slot] == frame) {
                ring[slot] += y;
            } else {
                ring[slot] = y;
                frameOf[slot] = frame;
            }
            level = std::max(level, std::fabs(y));
            if (++slot == size_t(kRingFrames)) {
                slot = 0;
            }
        }
        track.level = level;
    }
    track.lateFrames += begin;
    converter->nextFrame = first + qint64(produced);
    track.placedUntil = std::max(track.placedUntil, converter->nextFrame);
}

inline float TimelineMixer::mixFrame(float microphone, float otherSide)
{
    if (compressionEnabled) {
        const double sum = double(lane(Track::Microphone).compressor.process(microphone)) +
                           double(lane(Track::OtherSide).compressor.process(otherSide));
        const double magnitude = std::fabs(sum);
        const double target = magnitude > kLimiterCeiling ? kLimiterCeiling / magnitude : 1.0;
        if (limiterGain > target) {
            limiterGain = target;
        } else {
            limiterGain = limiterGain * kLimiterRelease + target * kLimiterAttack;
        }
        return float(std::clamp(limiterGain * sum, -kLimiterCeiling, kLimiterCeiling));
    }
    const double sum = double(microphone) + double(otherSide);
    // Several loud streams on one track can overflow their slot; the encoder
    // must never see anything but finite samples.
    if (!std::isfinite(sum)) {
        return 0.0f;
    }
    return float(std::clamp(sum, -1.0, 1.0));
}

QList<float> TimelineMixer::read(int frames)
{
    return readInto(frames, nullptr);
}

QList<float> TimelineMixer::read(int frames, QList<float>& sides)
{
    sides.clear();
    if (frames > 0)
        sides.resize(qsizetype(frames) * 2);
    return readInto(frames, frames > 0 ? sides.data() : nullptr);
}

QList<float> TimelineMixer::readInto(int frames, float* sides)
{
    QList<float> result;
    if (frames <= 0) {
        return result;
    }
    result.resize(frames);
    float* out = result.data();
    if (!canceller.active()) {
        for (int n = 0; n < frames; ++n, ++readPosition) {
            float values[2] = {0.0f, 0.0f};
            take(&values[0], &values[1], 1);
            out[n] = mixFrame(values[0], values[1]);
            if (sides) {
                sides[2 * n] = sideSample(values[0]);
                sides[2 * n + 1] = sideSample(values[1]);
            }
        }
        return result;
    }
    constexpr int frame = EchoCanceller::kFrameFrames;
    constexpr int latency = EchoCanceller::kLatencyFrames;
    for (int n = 0; n < frames; ++n, ++readPosition) {
        if (readPosition >= stagedFrom + frame) {
            // The cleaned microphone comes out latency frames after it went
            // in: the ring is taken that far ahead, and both sides as they
            // came wait as long beside it. The frame's end may lie beyond
            // what has been placed yet: the render lag keeps that rare, and
            // at the end of a stretch it is silence that nothing will fill.
            std::copy(stagedRaw.begin() + frame, stagedRaw.end(), stagedRaw.begin());
            std::copy(stagedOtherSide.begin() + frame, stagedOtherSide.end(),
                      stagedOtherSide.begin());
            take(stagedRaw.data() + latency, stagedOtherSide.data() + latency, frame);
            canceller.process(stagedRaw.data() + latency, stagedOtherSide.data() + latency,
                              stagedMicrophone.data());
            stagedFrom = takenUntil - frame - latency;
        }
        const size_t k = size_t(readPosition - stagedFrom);
        out[n] = mixFrame(stagedMicrophone[k], stagedOtherSide[k]);
        if (sides) {
            sides[2 * n] = sideSample(stagedRaw[k]);
            sides[2 * n + 1] = sideSample(stagedOtherSide[k]);
        }
    }
    return result;
}

void TimelineMixer::take(float* microphone, float* otherSide, int frames)
{
    Lane* both[2] = {&lane(Track::Microphone), &lane(Track::OtherSide)};
    float* into[2] = {microphone, otherSide};
    size_t slot = size_t(takenUntil % kRingFrames);
    for (int n = 0; n < frames; ++n, ++takenUntil) {
        for (int k = 0; k < 2; ++k) {
            if (both[k]->slotFrames[slot] == takenUntil) {
                into[k][n] = both[k]->samples[slot];
                both[k]->slotFrames[slot] = -1;
            } else {
                into[k][n] = 0.0f;
            }
        }
        if (++slot == size_t(kRingFrames)) {
            slot = 0;
        }
    }
}

qint64 TimelineMixer::placedUntil(Track track) const
{
    return lanes[static_cast<size_t>(track)]->placedUntil;
}

qint64 TimelineMixer::lateFrames(Track track) const
{
    return lanes[static_cast<size_t>(track)]->lateFrames;
}

float TimelineMixer::level(Track track) const
{
    return lanes[static_cast<size_t>(track)]->level;
}

TimelineMixer::Lane& TimelineMixer::lane(Track track)
{
    return *lanes[static_cast<size_t>(track)];
}

bool TimelineMixer::setEchoProcessing(bool cancelEcho, bool suppressNoise, QString& error)
{
    const bool started = canceller.start(cancelEcho, suppressNoise, error);
    restage();
    return started;
}

void TimelineMixer::restage()
{
    takenUntil = readPosition;
    // Before the first frame of a stretch, silence on both sides.
    stagedFrom = readPosition - EchoCanceller::kFrameFrames - EchoCanceller::kLatencyFrames;
    std::fill(stagedRaw.begin(), stagedRaw.end(), 0.0f);
    std::fill(stagedOtherSide.begin(), stagedOtherSide.end(), 0.0f);
    canceller.restart();
}

void TimelineMixer::setCompressionEnabled(bool enabled)
{
    compressionEnabled = enabled;
    limiterGain = 1.0;
}

} // namespace tb
