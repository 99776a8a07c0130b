#include "core/engine.h"
#include "recorder/timelinemixer.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace tb;

namespace {

constexpr qint64 kOrigin = 123'456'789'000;
constexpr double kTickSeconds = 0.020;
constexpr double kLagSeconds = 0.250;
constexpr double kCallSeconds = 600.0;
constexpr double kMarkerInterval = 1.0;
constexpr float kMarker = 0.9f;
constexpr float kDetection = 0.3f;

// One producer: a device whose clock runs slightly off the steady clock and
// whose block time stamps jitter around the truth.
struct Producer
{
    Track track = Track::Microphone;
    QString key;
    int rate = 0;
    int channels = 1;
    int blockFrames = 0;
    double ppm = 0.0;      // device clock error
    double jitterMs = 0.0; // uniform, ± this much
    double startSeconds = 0.0;
    double markerPhase = 0.0; // markers at startSeconds + phase + n s of device time

    qint64 nextSample = 0;
    std::vector<double> markerTimes; // true steady-clock seconds of each marker

    double trueRate() const { return rate * (1.0 + ppm * 1e-6); }
    double sampleTime(qint64 k) const { return startSeconds + double(k) / trueRate(); }
};

// A 1 kHz tone from a device whose clock runs `ppm` off the steady clock,
// delivered in blocks stamped with ±jitter around their true time.
struct ToneStream
{
    int rate = kEngineRate;
    int channels = 1;
    int blockFrames = 480;
    double ppm = 0.0;
    double jitterMs = 0.0;
    double pauseAt = -1.0; // seconds of steady time; the device stops
    double pauseSeconds = 0.0;

    double trueRate() const { return rate * (1.0 + ppm * 1e-6); }
};

constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.5;
// A sample off the pure tone by more than -40 dB of its level is a seam.
constexpr double kSeamResidual = kToneAmplitude * 0.01;
constexpr double kMeasureSeconds = 0.1;
constexpr int kMeasureFrames = 480;
constexpr qint64 kOnsetFrames = 480;
} // namespace

// Ten minutes of a simulated call, read the way the recorder reads it: the
// audio of each stream must stay where its time stamps say, from start to
// end, while device clocks drift and deliveries jitter.
class MixerDriftTest : public QObject
{
    Q_OBJECT

private slots:

    // Half an hour of one stream whose device clock is off by up to 300 ppm,
    // its stamps jittering by ±3 ms: the tone must come out without a single
    // broken sample, and stay within 2 ms of where its true time puts it.
    // A stream that stops and starts again jumps to its own time.
    void driftWithoutSeams_data()
    {
        QTest::addColumn<double>("ppm");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("blockFrames");
        QTest::addColumn<double>("pauseAt");

        QTest::newRow("-300 ppm") << -300.0 << kEngineRate << 1 << 480 << -1.0;
        QTest::newRow("-100 ppm") << -100.0 << kEngineRate << 1 << 480 << -1.0;
        QTest::newRow("+50 ppm") << 50.0 << kEngineRate << 1 << 480 << -1.0;
        QTest::newRow("+300 ppm") << 300.0 << kEngineRate << 1 << 480 << -1.0;
        QTest::newRow("+300 ppm, 44.1 kHz stereo, 100 ms blocks")
            << 300.0 << 44100 << 2 << 4410 << -1.0;
        QTest::newRow("-300 ppm, stops for 2 s") << -300.0 << kEngineRate << 1 << 480 << 900.0;
    }

    void driftWithoutSeams()
    {
        QFETCH(double, ppm);
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(int, blockFrames);
        QFETCH(double, pauseAt);
        constexpr double kSeconds = 1800.0;
        constexpr double kPauseSeconds = 2.0;
        constexpr double kJitterMs = 3.0;
        ToneStream stream{rate, channels, blockFrames, ppm, kJitterMs, pauseAt, kPauseSeconds};
        QRandomGenerator random(uint(ppm * 10 + rate));

        TimelineMixer mixer;
        mixer.reset(kOrigin);
        // The device's tone, one sample per device frame, by a rotating phasor.
        const double step = 2.0 * M_PI * kToneHz / rate;
        double phasorRe = 1.0;
        double phasorIm = 0.0;
        qint64 nextSample = 0;
        // True steady-clock seconds of device sample k; the device's count
        // goes on through a pause (it skips, as an overrun does).
        const auto sampleTime = [&](qint64 k) { return double(k) / stream.trueRate(); };
        const double outputToDevice = stream.trueRate() / rate;

        double previous[2] = {0.0, 0.0};
        qint64 seen = 0;
        qint64 seams = 0;
        qint64 firstSeam = -1;
        qint64 silent = 0;
        double offsetMs = 0.0;
        double worstMs = 0.0;
        double lastMs = 0.0;
        bool measured = false;
        const auto pausedAt = [&](double seconds) {
            return pauseAt >= 0.0 && seconds >= pauseAt && seconds < pauseAt + kPauseSeconds;
        };
        // Frames near the pause's edges are the real discontinuity.
        const auto nearPause = [&](qint64 frame) {
            const double seconds = double(frame) / kEngineRate;
            return pauseAt >= 0.0 && seconds > pauseAt - 0.05 &&
                   seconds < pauseAt + kPauseSeconds + 0.05;
        };

        const int ticks = int(kSeconds / kTickSeconds);
        for (int tick = 1; tick <= ticks; ++tick) {
            const double now = tick * kTickSeconds;
            while (sampleTime(nextSample + blockFrames) <= now) {
                const double start = sampleTime(nextSample);
                AudioBlock block;
                block.sampleRate = rate;
                block.channels = channels;
                block.streamKey = QStringLiteral("device");
                const double jitter =
                    nextSample == 0 ? 0.0 : (random.generateDouble() * 2.0 - 1.0) * kJitterMs;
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
                if (!pausedAt(start))
                    mixer.push(Track::OtherSide, block);
            }
            const qint64 due = std::llround((now - kLagSeconds) * kEngineRate);
            while (mixer.position() < due) {
                const qint64 first = mixer.position();
                const QList<float> chunk = mixer.read(int(std::min<qint64>(due - first, 960)));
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
                            if (firstSeam < 0)
                                firstSeam = frame - 1;
                            ++seams;
                        }
                        if (y == 0.0 && previous[0] == 0.0)
                            ++silent;
                    }
                    previous[1] = previous[0];
                    previous[0] = y;
                    ++seen;
                }
                // Every 100 ms, the tone's phase against the phase its true
                // time gives: the placement error, unwrapped from the start
                // (the first block is stamped without jitter).
                const qint64 period = qint64(kMeasureSeconds * kEngineRate);
                const qint64 at = (first / period + 1) * period;
                if (at + kMeasureFrames <= first + chunk.size() && at >= period && !nearPause(at) &&
                    !nearPause(at + kMeasureFrames)) {
                    double in = 0.0;
                    double quadrature = 0.0;
                    for (int i = 0; i < kMeasureFrames; ++i) {
                        const qint64 frame = at + i;
                        const double theta =
                            step * (double(frame) / kEngineRate) * stream.trueRate();
                        const double y = chunk[int(frame - first)];
                        in += y * std::sin(theta);
                        quadrature += y * std::cos(theta);
                    }
                    const double phase = std::atan2(-quadrature, in);
                    const double periodMs = 1000.0 / (kToneHz * outputToDevice);
                    double ms = phase / (2.0 * M_PI) * periodMs;
                    if (measured)
                        ms += std::round((offsetMs - ms) / periodMs) * periodMs;
                    measured = true;
                    offsetMs = ms;
                    lastMs = ms;
                    worstMs = std::max(worstMs, std::fabs(ms));
                }
            }
        }
        qInfo("%+.0f ppm: worst offset %.3f ms, at the end %.3f ms, seams %lld (first at frame "
              "%lld), silent frames %lld",
              ppm, worstMs, lastMs, seams, firstSeam, silent);
        QVERIFY(measured);
        QCOMPARE(seams, qint64(0));
        QCOMPARE(silent, qint64(0));
        QVERIFY2(worstMs <= 2.0, qPrintable(QString::number(worstMs)));
    }
    void longCallShowsNoCumulativeDrift()
    {
        std::vector<Producer> producers(2);
        producers[0] = {Track::OtherSide, "app", kEngineRate, 1, 480, 15.0, 8.0, 0.0, 0.25, 0, {}};
        producers[1] = {Track::Microphone, "mic", 44100, 2, 4410, -18.0, 3.0, 0.013, 0.75, 0, {}};
        QRandomGenerator random(2024);

        TimelineMixer mixer;
        mixer.reset(kOrigin);

        std::vector<std::pair<qint64, float>> peaks; // output frame, |value|
        const int ticks = int(kCallSeconds / kTickSeconds);
        for (int tick = 1; tick <= ticks + int(1.0 / kTickSeconds); ++tick) {
            const double now = tick * kTickSeconds;
            for (Producer& p : producers) {
                while (now <= kCallSeconds && p.sampleTime(p.nextSample + p.blockFrames) <= now) {
                    AudioBlock block;
                    block.sampleRate = p.rate;
                    block.channels = p.channels;
                    block.streamKey = p.key;
                    const double jitter = (random.generateDouble() * 2.0 - 1.0) * p.jitterMs;
                    block.timestamp =
                        kOrigin +
                        std::llround((p.sampleTime(p.nextSample) + jitter / 1000.0) * 1e9);
                    block.samples.resize(p.blockFrames * p.channels);
                    for (int i = 0; i < p.blockFrames; ++i) {
                        const qint64 k = p.nextSample + i;
                        // Markers are placed by the device's own sample count,
                        // so their true time carries the clock error.
                        const qint64 period = qint64(std::llround(p.rate * kMarkerInterval));
                        const qint64 phase = qint64(std::llround(p.rate * p.markerPhase));
                        if (k % period == phase) {
                            for (int c = 0; c < p.channels; ++c) {
                                block.samples[i * p.channels + c] = kMarker;
                            }
                            p.markerTimes.push_back(p.sampleTime(k));
                        }
                    }
                    p.nextSample += p.blockFrames;
                    mixer.push(p.track, block);
                }
            }
            const qint64 due = std::llround((now - kLagSeconds) * kEngineRate);
            while (mixer.position() < due) {
                const qint64 start = mixer.position();
                const QList<float> chunk = mixer.read(int(std::min<qint64>(due - start, 960)));
                for (int i = 0; i < chunk.size(); ++i) {
                    if (std::fabs(chunk[i]) > kDetection) {
                        peaks.emplace_back(start + i, std::fabs(chunk[i]));
                    }
                }
            }
        }

        // Every marker is found near its true time: the stream's placed audio
        // never wanders further than the re-anchor distance of 20 ms.
        for (const Producer& p : producers) {
            QVERIFY(p.markerTimes.size() >= 590);
            double worstMs = 0.0;
            double lastMs = 0.0;
            qint64 previousError = 0;
            qint64 worstStep = 0;
            for (size_t m = 0; m < p.markerTimes.size(); ++m) {
                const double seconds = p.markerTimes[m];
                const qint64 expected = std::llround(seconds * kEngineRate);
                qint64 best = -1;
                float bestValue = 0.0f;
                for (const auto& [frame, value] : peaks) {
                    if (std::abs(frame - expected) <= 2 * 960 && value > bestValue) {
                        best = frame;
                        bestValue = value;
                    }
                }
                QVERIFY2(
                    best >= 0,
                    qPrintable(QStringLiteral("%1: marker at %2 s lost").arg(p.key).arg(seconds)));
                if (m > 0) {
                    worstStep = std::max(worstStep, std::abs(best - expected - previousError));
                }
                previousError = best - expected;
                lastMs = double(best - expected) / 48.0;
                worstMs = std::max(worstMs, std::fabs(lastMs));
            }
            qInfo("%s: worst placement error %.2f ms, at the end %.2f ms, worst step %lld frames",
                  qPrintable(p.key), worstMs, lastMs, worstStep);
            QVERIFY2(worstMs <= 20.0, qPrintable(QString::number(worstMs)));
            // Drift is followed by stretching, at most 500 ppm: between
            // markers a second apart the stream moves by 24 frames at most,
            // and anything near 96 is a seam or a jump.
            QVERIFY2(worstStep < 96, qPrintable(QString::number(worstStep)));
        }
    }
};

QTEST_APPLESS_MAIN(MixerDriftTest)
#include "tst_mixerdrift.moc"
