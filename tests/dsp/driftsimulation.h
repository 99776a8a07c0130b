#pragma once

#include "core/engine.h"
#include "recorder/timelinemixer.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

namespace tb::test::drift {

// A 1 kHz tone from a device whose clock runs `ppm` off the steady clock,
// delivered in blocks stamped with ±jitter around their true time, read the
// way the recorder reads the timeline: every 20 ms, 250 ms behind.
struct ToneStream
{
    int rate = kEngineRate;
    int channels = 1;
    int blockFrames = 480;
    double ppm = 0.0;
    double jitterMs = 0.0;
    double pauseAt = -1.0; // seconds of steady time; the device stops
    double pauseSeconds = 0.0;
    double seconds = 0.0;

    double trueRate() const { return rate * (1.0 + ppm * 1e-6); }
};

struct Outcome
{
    qint64 seams = 0;
    qint64 firstSeam = -1;
    qint64 silent = 0;
    double worstMs = 0.0;
    double lastMs = 0.0;
    bool measured = false;
};

// What places the stream on the timeline: the recorder's mixer, or what a
// recorder that writes each stream's samples one after another does (two
// parec streams through ffmpeg's amix): no seam ever, and an offset that
// grows with the device's clock error. The second takes one mono stream at
// the engine's rate only.
enum class Placement { Mixer, SampleCount };

constexpr qint64 kOrigin = 123'456'789'000;
constexpr double kTickSeconds = 0.020;
constexpr double kLagSeconds = 0.250;
constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.5;
// A sample off the pure tone by more than -40 dB of its level is a seam.
constexpr double kSeamResidual = kToneAmplitude * 0.01;
constexpr double kMeasureSeconds = 0.1;
constexpr int kMeasureFrames = 480;
constexpr qint64 kOnsetFrames = 480;
constexpr int kReadFrames = 960;

class SampleCountPlacer
{
public:
    void push(const AudioBlock& block)
    {
        queued.insert(queued.end(), block.samples.cbegin(), block.samples.cend());
    }
    qint64 position() const { return read; }
    QList<float> take(qint64 frames)
    {
        const auto n = std::min<qint64>(frames, qint64(queued.size()));
        QList<float> out(queued.begin(), queued.begin() + n);
        queued.erase(queued.begin(), queued.begin() + n);
        read += n;
        return out;
    }

private:
    std::deque<float> queued;
    qint64 read = 0;
};

inline Outcome simulate(const ToneStream& stream, Placement placement, quint32 seed)
{
    QRandomGenerator random(seed);
    TimelineMixer mixer;
    mixer.reset(kOrigin);
    SampleCountPlacer counted;
    const bool mixed = placement == Placement::Mixer;
    const int rate = stream.rate;
    const int channels = stream.channels;
    const int blockFrames = stream.blockFrames;
    // The device's tone, one sample per device frame, by a rotating phasor.
    const double step = 2.0 * M_PI * kToneHz / rate;
    double phasorRe = 1.0;
    double phasorIm = 0.0;
    qint64 nextSample = 0;
    // True steady-clock seconds of device sample k; the device's count
    // goes on through a pause (it skips, as an overrun does).
    const auto sampleTime = [&](qint64 k) { return double(k) / stream.trueRate(); };
    const double outputToDevice = stream.trueRate() / rate;

    Outcome outcome;
    double previous[2] = {0.0, 0.0};
    double offsetMs = 0.0;
    const auto pausedAt = [&](double seconds) {
        return stream.pauseAt >= 0.0 && seconds >= stream.pauseAt &&
               seconds < stream.pauseAt + stream.pauseSeconds;
    };
    // Frames near the pause's edges are the real discontinuity.
    const auto nearPause = [&](qint64 frame) {
        const double seconds = double(frame) / kEngineRate;
        return stream.pauseAt >= 0.0 && seconds > stream.pauseAt - 0.05 &&
               seconds < stream.pauseAt + stream.pauseSeconds + 0.05;
    };

    const int ticks = int(stream.seconds / kTickSeconds);
    for (int tick = 1; tick <= ticks; ++tick) {
        const double now = tick * kTickSeconds;
        while (sampleTime(nextSample + blockFrames) <= now) {
            const double start = sampleTime(nextSample);
            AudioBlock block;
            block.sampleRate = rate;
            block.channels = channels;
            block.streamKey = QStringLiteral("device");
            const double jitter =
                nextSample == 0 ? 0.0 : (random.generateDouble() * 2.0 - 1.0) * stream.jitterMs;
            block.timestamp = kOrigin + std::llround((start + jitter / 1000.0) * 1e9);
            block.samples.resize(blockFrames * channels);
            for (int i = 0; i < blockFrames; ++i) {
                for (int ch = 0; ch < channels; ++ch)
                    block.samples[i * channels + ch] = float(kToneAmplitude * phasorIm);
                const double re = phasorRe * std::cos(step) - phasorIm * std::sin(step);
                phasorIm = phasorRe * std::sin(step) + phasorIm * std::cos(step);
                phasorRe = re;
            }
            const double norm = std::hypot(phasorRe, phasorIm);
            phasorRe /= norm;
            phasorIm /= norm;
            nextSample += blockFrames;
            if (pausedAt(start))
                continue;
            if (mixed)
                mixer.push(Track::OtherSide, block);
            else
                counted.push(block);
        }
        const qint64 due = std::llround((now - kLagSeconds) * kEngineRate);
        while ((mixed ? mixer.position() : counted.position()) < due) {
            const qint64 first = mixed ? mixer.position() : counted.position();
            const qint64 wanted = std::min<qint64>(due - first, kReadFrames);
            const QList<float> chunk = mixed ? mixer.read(int(wanted)) : counted.take(wanted);
            if (chunk.isEmpty())
                break;
            // The tone's frequency as it reaches the timeline.
            const double omega = step * outputToDevice;
            const double twoCos = 2.0 * std::cos(omega);
            for (int i = 0; i < chunk.size(); ++i) {
                const qint64 frame = first + i;
                const double y = chunk[i];
                // The stream's first frames are its onset (and libsoxr's).
                if (frame > kOnsetFrames && !nearPause(frame - 1)) {
                    const double residual = previous[1] + y - twoCos * previous[0];
                    if (std::fabs(residual) > kSeamResidual) {
                        if (outcome.firstSeam < 0)
                            outcome.firstSeam = frame - 1;
                        ++outcome.seams;
                    }
                    if (y == 0.0 && previous[0] == 0.0)
                        ++outcome.silent;
                }
                previous[1] = previous[0];
                previous[0] = y;
            }
            // Every 100 ms, the tone's phase against the phase its true
            // time gives: the placement error, unwrapped from the start
            // (the first block is stamped without jitter).
            const qint64 period = qint64(kMeasureSeconds * kEngineRate);
            const qint64 at = (first / period + 1) * period;
            if (mixed && at + kMeasureFrames <= first + chunk.size() && at >= period &&
                !nearPause(at) && !nearPause(at + kMeasureFrames)) {
                double in = 0.0;
                double quadrature = 0.0;
                for (int i = 0; i < kMeasureFrames; ++i) {
                    const qint64 frame = at + i;
                    const double theta = step * (double(frame) / kEngineRate) * stream.trueRate();
                    const double y = chunk[int(frame - first)];
                    in += y * std::sin(theta);
                    quadrature += y * std::cos(theta);
                }
                const double phase = std::atan2(-quadrature, in);
                const double periodMs = 1000.0 / (kToneHz * outputToDevice);
                double ms = phase / (2.0 * M_PI) * periodMs;
                if (outcome.measured)
                    ms += std::round((offsetMs - ms) / periodMs) * periodMs;
                outcome.measured = true;
                offsetMs = ms;
                outcome.lastMs = ms;
                outcome.worstMs = std::max(outcome.worstMs, std::fabs(ms));
            }
        }
    }
    if (!mixed) {
        // Output frame k is device sample k: where it lands against where
        // its true time puts it follows from the count alone.
        const double frames = double(counted.position());
        outcome.lastMs = (frames / kEngineRate - frames / stream.trueRate()) * 1000.0;
        outcome.worstMs = std::fabs(outcome.lastMs);
        outcome.measured = true;
    }
    return outcome;
}

} // namespace tb::test::drift
