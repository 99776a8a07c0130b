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
// A stream further than this from where it is expected jumps to its own time
// once it has stayed off on the same side for kStrayLimitFrames of its own
// audio, or at once when it is off by more than kLeapFrames. A server that
// hands audio over once per cycle of its own, or a program held up for a
// moment, scatters single stamps by tens of milliseconds; following each of
// them would cut or double the audio at every one.
constexpr qint64 kReanchorFrames = 960;
constexpr qint64 kStrayLimitFrames = kEngineRate / 10;
constexpr qint64 kLeapFrames = kEngineRate / 4;
// Between the two thresholds a stream is pulled by a single frame, at most
// once per kNudgeIntervalFrames, so clock drift is corrected without seams.
constexpr qint64 kNudgeFrames = 480;
constexpr qint64 kNudgeIntervalFrames = kEngineRate; // one second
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
{
    reset(0);
}

TimelineMixer::~TimelineMixer() = default;

void TimelineMixer::reset(qint64 newOrigin)
{
    origin = newOrigin;
    readPosition = 0;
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
    qint64 expected = converter->nextFrame;
    if (converter->resampler) {
        expected += std::llround(soxr_delay(converter->resampler));
    }
    if (converter->nextFrame < 0) {
        if (converter->resampler) {
            soxr_clear(converter->resampler);
        }
        converter->nextFrame = t;
        converter->anchorFrame = t;
    } else {
        const qint64 deviation = std::abs(t - expected);
        const int side = t > expected ? 1 : -1;
        if (deviation > kReanchorFrames) {
            if (converter->straySign != side) {
                converter->strayFrames = 0;
                converter->straySign = side;
            }
            converter->strayFrames += qint64(frames);
        } else {
            converter->strayFrames = 0;
            converter->straySign = 0;
        }
        if (deviation > kLeapFrames ||
            (deviation > kReanchorFrames && converter->strayFrames > kStrayLimitFrames)) {
            if (converter->resampler) {
                soxr_clear(converter->resampler);
            }
            converter->nextFrame = t;
            converter->anchorFrame = t;
            converter->strayFrames = 0;
            converter->straySign = 0;
        } else if (deviation > kReanchorFrames) {
            // Placed where it belongs until it has shown that it moved.
        } else if (deviation > kNudgeFrames && t - converter->anchorFrame >= kNudgeIntervalFrames) {
            converter->nextFrame += t > expected ? 1 : -1;
            converter->anchorFrame = t;
        }
    }

    const float* output = mono.data();
    size_t produced = frames;
    std::vector<float> resampled;
    if (converter->resampler) {
        produced = 0;
    }
    // An empty input would tell libsoxr that the stream has ended.
    if (converter->resampler && frames > 0) {
        const qint64 capacity =
            (qint64(frames) * kEngineRate + block.sampleRate - 1) / block.sampleRate +
            kOutputReserve;
        resampled.resize(size_t(capacity));
        size_t consumed = 0;
        const soxr_error_t error =
            soxr_process(converter->resampler, mono.data(), frames, &consumed, resampled.data(),
                         resampled.size(), &produced);
        if (error || consumed < frames) {
            throw std::runtime_error("Ошибка преобразования аудио");
        }
        output = resampled.data();
    }

    track.level *= kLevelDecay;
    // Only the part inside [readPosition, readPosition + ring - 1] is kept:
    // earlier frames were read already, later ones would overwrite slots
    // that are still waiting to be read.
    const qint64 first = converter->nextFrame;
    const qint64 begin = std::clamp<qint64>(readPosition - first, 0, qint64(produced));
    const qint64 end =
        std::clamp<qint64>(readPosition + kRingFrames - first, begin, qint64(produced));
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
    Lane& microphone = lane(Track::Microphone);
    Lane& otherSide = lane(Track::OtherSide);
    size_t slot = size_t(readPosition % kRingFrames);
    for (int n = 0; n < frames; ++n, ++readPosition) {
        float values[2] = {0.0f, 0.0f};
        Lane* both[2] = {&microphone, &otherSide};
        for (int k = 0; k < 2; ++k) {
            if (both[k]->slotFrames[slot] == readPosition) {
                values[k] = both[k]->samples[slot];
                both[k]->slotFrames[slot] = -1;
            }
        }
        out[n] = mixFrame(values[0], values[1]);
        if (sides) {
            sides[2 * n] = sideSample(values[0]);
            sides[2 * n + 1] = sideSample(values[1]);
        }
        if (++slot == size_t(kRingFrames)) {
            slot = 0;
        }
    }
    return result;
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

void TimelineMixer::setCompressionEnabled(bool enabled)
{
    compressionEnabled = enabled;
    limiterGain = 1.0;
}

} // namespace tb
