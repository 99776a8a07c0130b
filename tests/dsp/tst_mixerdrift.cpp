#include "core/engine.h"
#include "recorder/timelinemixer.h"
#include "tests/dsp/driftsimulation.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace tb;
namespace drift = tb::test::drift;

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
        const drift::ToneStream stream{rate,      channels, blockFrames,   ppm,
                                       kJitterMs, pauseAt,  kPauseSeconds, kSeconds};
        const drift::Outcome outcome =
            drift::simulate(stream, drift::Placement::Mixer, uint(ppm * 10 + rate));
        const qint64 seams = outcome.seams;
        const qint64 silent = outcome.silent;
        const double worstMs = outcome.worstMs;
        qInfo("%+.0f ppm: worst offset %.3f ms, at the end %.3f ms, seams %lld (first at frame "
              "%lld), silent frames %lld",
              ppm, worstMs, outcome.lastMs, seams, outcome.firstSeam, silent);
        QVERIFY(outcome.measured);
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
