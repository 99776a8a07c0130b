#include "core/engine.h"
#include "recorder/timelinemixer.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace tb;

namespace {

constexpr qint64 kOrigin = 7'000'000'000; // any steady-clock time
constexpr float kCeiling = 0.891250938f;

qint64 frameTime(double frame)
{
    return kOrigin + std::llround(frame * 1e9 / kEngineRate);
}

AudioBlock makeBlock(const QList<float>& samples, double frame, const QString& key = "a",
                     int rate = kEngineRate, int channels = 1, quint64 mask = 0)
{
    AudioBlock block;
    block.samples = samples;
    block.sampleRate = rate;
    block.channels = channels;
    block.timestamp = frameTime(frame);
    block.channelMask = mask;
    block.streamKey = key;
    return block;
}

QList<float> constant(int count, float value)
{
    return QList<float>(count, value);
}

// A run of output frames whose values decode to source samples at one fixed
// offset: a stream written without a seam is a single run.
struct Run
{
    qint64 start = 0;
    qint64 length = 0;
    qint64 offset = 0;
};

constexpr double kIndexScale = 1e6;

float encodeIndex(qint64 k)
{
    return float(double(k + 1) / kIndexScale);
}

std::vector<Run> decodeRuns(const std::vector<float>& output)
{
    std::vector<Run> runs;
    for (qint64 f = 0; f < qint64(output.size()); ++f) {
        if (output[size_t(f)] == 0.0f) {
            continue;
        }
        const qint64 k = std::llround(double(output[size_t(f)]) * kIndexScale) - 1;
        const qint64 offset = f - k;
        if (!runs.empty() && runs.back().offset == offset &&
            runs.back().start + runs.back().length == f) {
            ++runs.back().length;
        } else {
            runs.push_back({f, 1, offset});
        }
    }
    return runs;
}

} // namespace

class TimelineMixerTest : public QObject
{
    Q_OBJECT

private slots:
    void blockLandsAtItsTime()
    {
        TimelineMixer mixer;
        mixer.reset(kOrigin);
        QList<float> samples;
        for (int i = 0; i < 480; ++i) {
            samples << float(i + 1) / 1000.0f;
        }
        mixer.push(Track::OtherSide, makeBlock(samples, kEngineRate));

        const QList<float> before = mixer.read(kEngineRate);
        QCOMPARE(before.size(), kEngineRate);
        QVERIFY(std::all_of(before.begin(), before.end(), [](float v) { return v == 0.0f; }));
        QCOMPARE(mixer.read(480), samples);
        QCOMPARE(mixer.read(10), constant(10, 0.0f));
        QCOMPARE(mixer.position(), qint64(kEngineRate + 490));
        QVERIFY(mixer.read(0).isEmpty());
        QVERIFY(mixer.read(-5).isEmpty());
    }

    void streamsAtOneFrameSum()
    {
        TimelineMixer mixer;
        mixer.reset(kOrigin);
        mixer.push(Track::OtherSide, makeBlock(constant(480, 0.25f), 100, "first"));
        mixer.push(Track::OtherSide, makeBlock(constant(480, 0.5f), 340, "second"));
        mixer.push(Track::Microphone, makeBlock(constant(100, 0.125f), 400, "mic"));
        const QList<float> out = mixer.read(1000);
        QCOMPARE(out[99], 0.0f);
        QCOMPARE(out[100], 0.25f);
        QCOMPARE(out[339], 0.25f);
        QCOMPARE(out[340], 0.75f);
        QCOMPARE(out[400], 0.875f);
        QCOMPARE(out[500], 0.75f);
        QCOMPARE(out[579], 0.75f);
        QCOMPARE(out[580], 0.5f);
        QCOMPARE(out[819], 0.5f);
        QCOMPARE(out[820], 0.0f);
    }

    void resetStartsAFreshTimeline()
    {
        TimelineMixer mixer;
        mixer.reset(kOrigin);
        mixer.push(Track::Microphone, makeBlock(constant(480, 0.5f), 960));
        mixer.read(100);
        mixer.reset(kOrigin + kNsPerSecond);
        QCOMPARE(mixer.position(), qint64(0));
        QCOMPARE(mixer.level(Track::Microphone), 0.0f);
        QCOMPARE(mixer.read(2000), constant(2000, 0.0f));
        // The stream is placed anew on the new timeline, whose frame 0 lies
        // one second after the old one.
        mixer.push(Track::Microphone, makeBlock(constant(480, 0.5f), kEngineRate + 2960));
        QCOMPARE(mixer.read(1440).mid(960), constant(480, 0.5f));
    }

    // Audio that arrives after its frames were read is dropped, but the
    // stream still advances over it.
    void lateAudio_data()
    {
        QTest::addColumn<double>("firstFrame");
        QTest::addColumn<int>("firstLength");
        QTest::addColumn<double>("secondFrame");
        QTest::addColumn<int>("keptFrom"); // index into the second block
        QTest::addColumn<int>("keptAt");   // output index (from position 48,000)

        // The first block ends before position; the second continues it and
        // must be written after it, not on top of the dropped frames.
        QTest::newRow("entirely before") << 47000.0 << 960 << 47960.0 << 40 << 0;
        // A block straddling position keeps its later part.
        QTest::newRow("straddling") << 47500.0 << 1000 << -1.0 << 0 << 0;
    }

    void lateAudio()
    {
        QFETCH(double, firstFrame);
        QFETCH(int, firstLength);
        QFETCH(double, secondFrame);
        QFETCH(int, keptFrom);
        QFETCH(int, keptAt);

        TimelineMixer mixer;
        mixer.reset(kOrigin);
        mixer.read(kEngineRate);
        QList<float> first;
        for (int i = 0; i < firstLength; ++i) {
            first << float(i + 1) / 4096.0f;
        }
        mixer.push(Track::OtherSide, makeBlock(first, firstFrame));
        // Only what is written counts towards the level.
        QCOMPARE(mixer.level(Track::OtherSide) > 0.0f, firstFrame + firstLength > kEngineRate);

        QList<float> expected = constant(2000, 0.0f);
        if (secondFrame >= 0) {
            QList<float> second;
            for (int i = 0; i < 960; ++i) {
                second << -float(i + 1) / 4096.0f;
            }
            mixer.push(Track::OtherSide, makeBlock(second, secondFrame));
            for (int i = keptFrom; i < second.size(); ++i) {
                expected[keptAt + i - keptFrom] = second[i];
            }
        } else {
            const int skipped = int(kEngineRate - firstFrame);
            for (int i = skipped; i < first.size(); ++i) {
                expected[i - skipped] = first[i];
            }
        }
        QCOMPARE(mixer.read(2000), expected);
    }

    // Placement of a 48 kHz stream in 10 ms blocks whose time stamps deviate
    // from the steady rate by the given pattern (block 0 is on time). Jitter
    // leaves the stream untouched; a lasting offset below the jump distance
    // is followed by stretching, without a seam; a larger one is a jump.
    void jitter_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<double>("deviationMs");
        QTest::addColumn<QString>("expected"); // untouched, followed, jump
        QTest::addColumn<bool>("unbroken");    // as the capture marks audio that came unbroken

        QTest::newRow("random within 10 ms") << "random" << 10.0 << "untouched" << false;
        QTest::newRow("alternating 10 ms") << "alternating" << 10.0 << "untouched" << false;
        QTest::newRow("alternating 15 ms") << "alternating" << 15.0 << "untouched" << false;
        QTest::newRow("late by 5 ms") << "late" << 5.0 << "followed" << false;
        QTest::newRow("early by 5 ms") << "late" << -5.0 << "followed" << false;
        QTest::newRow("late by 25 ms") << "late" << 25.0 << "jump" << false;
        // A server that hands audio over once per cycle, or a program held
        // up for a moment: single stamps far off, the stream itself steady.
        QTest::newRow("single stamps 100 ms late") << "spikes" << 100.0 << "untouched" << false;
        QTest::newRow("single stamps 100 ms early") << "spikes" << -100.0 << "untouched" << false;
        QTest::newRow("alternating 30 ms") << "alternating" << 30.0 << "untouched" << false;
        // pipewire-pulse's timing: stamps that wander ±25 ms about their
        // mean, slowly one way and back at once, are followed about the
        // mean and never break the stream.
        QTest::newRow("wandering 25 ms") << "sawtooth" << 25.0 << "followed" << false;
        // pipewire-pulse's timing swinging a little beyond the wander seen
        // so far, for a second, while its audio came unbroken: the stream
        // stays where it was; audio that stays off for longer moves, without
        // a seam, as none of it was lost.
        QTest::newRow("unbroken, 30 ms early for a second")
            << "swing" << -30.0 << "untouched" << true;
        QTest::newRow("unbroken, late by 25 ms") << "late" << 25.0 << "followed" << true;
        QTest::newRow("unbroken, early by 25 ms") << "late" << -25.0 << "followed" << true;
        // A server held up long enough to skip two or three cycles of its
        // graph; further off, a stream that moved.
        QTest::newRow("unbroken, late by 60 ms") << "late" << 60.0 << "followed" << true;
        QTest::newRow("unbroken, late by 150 ms") << "late" << 150.0 << "jump" << true;
    }

    void jitter()
    {
        QFETCH(QString, pattern);
        QFETCH(double, deviationMs);
        QFETCH(QString, expected);
        QFETCH(bool, unbroken);

        constexpr int kBlock = 480;
        // 20 s: the index stays below 1.0, where a float resolves it exactly.
        constexpr int kBlocks = 2000;
        constexpr qint64 kLag = 12000;
        QRandomGenerator random(42);

        TimelineMixer mixer;
        mixer.reset(kOrigin);
        std::vector<float> output;
        qint64 k = 0;
        for (int b = 0; b < kBlocks; ++b) {
            double deviation = 0.0;
            if (b > 0) {
                if (pattern == "random") {
                    deviation = (random.generateDouble() * 2.0 - 1.0) * deviationMs;
                } else if (pattern == "alternating") {
                    deviation = b % 2 ? deviationMs : -deviationMs;
                } else if (pattern == "sawtooth") {
                    constexpr int kPeriod = 150;
                    const double phase = double((b + kPeriod / 2) % kPeriod) / kPeriod;
                    deviation = (2.0 * phase - 1.0) * deviationMs;
                } else if (pattern == "spikes") {
                    deviation = b % 50 == 0 ? deviationMs : 0.0;
                } else if (pattern == "swing") {
                    deviation = b >= 500 && b < 600 ? deviationMs : 0.0;
                } else {
                    deviation = deviationMs;
                }
            }
            QList<float> samples;
            for (int i = 0; i < kBlock; ++i) {
                samples << encodeIndex(k++);
            }
            AudioBlock block =
                makeBlock(samples, double(b) * kBlock + deviation * kEngineRate / 1000.0);
            block.unbroken = unbroken && b > 0;
            mixer.push(Track::OtherSide, block);
            const qint64 due = qint64(b) * kBlock - kLag;
            if (due > mixer.position()) {
                const QList<float> chunk = mixer.read(int(due - mixer.position()));
                output.insert(output.end(), chunk.begin(), chunk.end());
            }
        }
        const QList<float> rest =
            mixer.read(int(kBlocks * kBlock + 3 * kEngineRate - mixer.position()));
        output.insert(output.end(), rest.begin(), rest.end());

        if (expected == "untouched") {
            const std::vector<Run> runs = decodeRuns(output);
            QCOMPARE(runs.size(), size_t(1));
            QCOMPARE(runs.front().length, qint64(kBlocks) * kBlock);
            QCOMPARE(runs.front().offset, qint64(0));
            return;
        }
        if (expected == "jump") {
            std::vector<Run> runs = decodeRuns(output);
            QCOMPARE(runs.size(), size_t(2));
            QCOMPARE(runs[1].offset - runs[0].offset,
                     qint64(std::llround(deviationMs * kEngineRate / 1000.0)));
            return;
        }
        // Followed: the interpolated index moves from offset 0 towards the
        // stamps' offset in steps far below a frame, and ends on it.
        const double target = pattern == "sawtooth" ? 0.0 : deviationMs * kEngineRate / 1000.0;
        double previous = 0.0;
        double worstStep = 0.0;
        qint64 first = -1;
        qint64 last = -1;
        for (qint64 f = 0; f < qint64(output.size()); ++f) {
            if (output[size_t(f)] == 0.0f) {
                continue;
            }
            const double offset = double(f) - (double(output[size_t(f)]) * kIndexScale - 1.0);
            if (first >= 0) {
                QVERIFY2(f == last + 1, qPrintable(QStringLiteral("a gap at frame %1").arg(f)));
                worstStep = std::max(worstStep, std::fabs(offset - previous));
            } else {
                first = f;
            }
            previous = offset;
            last = f;
        }
        qInfo("worst step %.3f frames, final offset %.1f of %.1f frames", worstStep, previous,
              target);
        // Samples of about 1e-6 resolve the index to a tenth of a frame.
        QVERIFY2(worstStep < 0.5, qPrintable(QString::number(worstStep)));
        // A wandering stream is followed about its mean, which its last
        // stamps only approach: within 2 ms.
        const double tolerance = pattern == "sawtooth" ? 96.0 : 24.0;
        QVERIFY2(std::fabs(previous - target) < tolerance, qPrintable(QString::number(previous)));
    }

    void resampledStreamYield_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("blocks");
        QTest::addColumn<int>("maxHeld"); // frames libsoxr may still hold
        QTest::newRow("44.1 kHz stereo, 100 ms") << 44100 << 2 << 4410 << 10 << 100;
        // Small blocks at a low rate: libsoxr holds several blocks and hands
        // them out in bursts; only counting its delay keeps the stream from
        // jumping at every block.
        QTest::newRow("8 kHz mono, 10 ms") << 8000 << 1 << 80 << 60 << 1500;
        QTest::newRow("16 kHz mono, 5 ms") << 16000 << 1 << 80 << 60 << 1500;
    }

    void resampledStreamYield()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(int, frames);
        QFETCH(int, blocks);
        QFETCH(int, maxHeld);
        const qint64 nominal = qint64(frames) * kEngineRate / rate;
        // Frames written by the first `count` blocks of the stream, which
        // must form one gapless span from frame 0.
        const auto written = [&](int count) -> qint64 {
            TimelineMixer mixer;
            mixer.reset(kOrigin);
            for (int b = 0; b < count; ++b) {
                mixer.push(Track::Microphone,
                           makeBlock(constant(channels * frames, 0.5f), double(b * nominal), "mic",
                                     rate, channels));
            }
            const QList<float> out = mixer.read(kEngineCapacityFrames);
            qint64 n = 0;
            while (n < out.size() && out[n] != 0.0f) {
                ++n;
            }
            for (qint64 i = n; i < out.size(); ++i) {
                if (out[i] != 0.0f) {
                    return -1;
                }
            }
            return n;
        };
        const qint64 first = written(1);
        QVERIFY2(first >= 0 && first < nominal, qPrintable(QString::number(first)));
        const qint64 after = written(blocks);
        const qint64 held = blocks * nominal - after;
        QVERIFY2(held >= 0 && held <= maxHeld, qPrintable(QString::number(held)));
        if (nominal > maxHeld) {
            // Blocks longer than the delay line come out whole once it is full.
            const qint64 before = written(blocks - 1);
            QVERIFY2(std::abs(after - before - nominal) <= 2,
                     qPrintable(QString::number(after - before)));
        }
    }

    void rateChangePlacesStreamAnew()
    {
        TimelineMixer mixer;
        mixer.reset(kOrigin);
        mixer.push(Track::Microphone, makeBlock(constant(480, 0.5f), 0));
        // Same stream, now at 44.1 kHz and 15 ms late: a continuing stream
        // would be written from frame 480, a re-placed one from 1200.
        mixer.push(Track::Microphone, makeBlock(constant(4410, 0.25f), 1200, "a", 44100));
        const QList<float> out = mixer.read(6000);
        QCOMPARE(out[479], 0.5f);
        QCOMPARE(out[480], 0.0f);
        QCOMPARE(out[1199], 0.0f);
        QVERIFY(out[1200] != 0.0f);
    }

    void clampWithoutCompression_data()
    {
        QTest::addColumn<float>("microphone");
        QTest::addColumn<float>("otherSide");
        QTest::addColumn<float>("expected");
        QTest::newRow("full scale positive") << 1.0f << 1.0f << 1.0f;
        QTest::newRow("full scale negative") << -1.0f << -1.0f << -1.0f;
        QTest::newRow("opposite") << 1.0f << -1.0f << 0.0f;
        QTest::newRow("within range") << 0.25f << 0.5f << 0.75f;
        QTest::newRow("huge") << std::numeric_limits<float>::max()
                              << std::numeric_limits<float>::max() << 1.0f;
    }

    void clampWithoutCompression()
    {
        QFETCH(float, microphone);
        QFETCH(float, otherSide);
        QFETCH(float, expected);
        TimelineMixer mixer;
        mixer.reset(kOrigin);
        mixer.push(Track::Microphone, makeBlock(constant(48, microphone), 0));
        mixer.push(Track::OtherSide, makeBlock(constant(48, otherSide), 0));
        QCOMPARE(mixer.read(48), constant(48, expected));
    }

    void overflowingSlotsNeverReachTheOutput()
    {
        TimelineMixer mixer;
        mixer.reset(kOrigin);
        const float big = std::numeric_limits<float>::max();
        mixer.push(Track::OtherSide, makeBlock(constant(48, big), 0, "a"));
        mixer.push(Track::OtherSide, makeBlock(constant(48, big), 0, "b"));
        mixer.push(Track::Microphone, makeBlock(constant(48, -big), 0, "c"));
        mixer.push(Track::Microphone, makeBlock(constant(48, -big), 0, "d"));
        for (const float v : mixer.read(48)) {
            QVERIFY(std::isfinite(v));
            QVERIFY(std::fabs(v) <= 1.0f);
        }
    }

    void limiterHoldsTheCeiling()
    {
        TimelineMixer mixer;
        mixer.setCompressionEnabled(true);
        mixer.reset(kOrigin);
        QRandomGenerator random(7);
        float peak = 0.0f;
        constexpr int kBlock = 960;
        for (int b = 0; b < 500; ++b) {
            for (const Track track : {Track::Microphone, Track::OtherSide}) {
                // Bursts after quiet stretches are where the compressor's
                // full gain meets a loud sample.
                const double scale = b % 7 == 0 ? 0.001 : (b % 3 ? 1.0 : 8.0);
                QList<float> samples;
                for (int i = 0; i < kBlock; ++i) {
                    samples << float((random.generateDouble() * 2.0 - 1.0) * scale);
                }
                mixer.push(track, makeBlock(samples, b * kBlock,
                                            track == Track::OtherSide ? "out" : "mic"));
            }
            for (const float v : mixer.read(kBlock)) {
                QVERIFY(std::fabs(v) <= kCeiling);
                peak = std::max(peak, std::fabs(v));
            }
        }
        QVERIFY(peak > 0.8f);
    }

    void compressionRaisesQuietSpeech()
    {
        TimelineMixer mixer;
        mixer.setCompressionEnabled(true);
        mixer.reset(kOrigin);
        mixer.push(Track::Microphone, makeBlock(constant(kEngineRate, 0.01f), 0));
        const QList<float> out = mixer.read(kEngineRate);
        QVERIFY(std::fabs(out.last() / 0.01f - 3.981f) < 0.01f);
        mixer.setCompressionEnabled(false);
        mixer.push(Track::Microphone, makeBlock(constant(480, 0.01f), kEngineRate));
        QCOMPARE(mixer.read(480), constant(480, 0.01f));
    }

    void downmix_data()
    {
        QTest::addColumn<int>("channels");
        QTest::addColumn<quint64>("mask");
        QTest::addColumn<QList<float>>("samples");
        QTest::addColumn<float>("expected");

        const float c = 0.70710677f;
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        QTest::newRow("3 ch without mask")
            << 3 << quint64(0) << QList<float>{0.3f, 0.6f, 0.9f} << (0.3f + 0.6f + 0.9f) / 3.0f;
        QTest::newRow("front left, right, centre")
            << 3 << quint64(0x7) << QList<float>{0.3f, 0.6f, 0.9f}
            << (0.3f + 0.6f + c * 0.9f) / 2.70710677f;
        QTest::newRow("5.1 leaves out LFE")
            << 6 << quint64(0x3F) << QList<float>{0.2f, 0.4f, 0.6f, 1.0f, 0.8f, 0.8f}
            << (0.2f + 0.4f + c * 0.6f + 0.0f + c * 0.8f + c * 0.8f) / (2.0f + c + 0.0f + c + c);
        QTest::newRow("fewer bits than channels")
            << 3 << quint64(0x1) << QList<float>{0.3f, 0.6f, 0.9f} << (0.3f + 0.6f + 0.9f) / 3.0f;
        QTest::newRow("side pair")
            << 2 << quint64(0x600) << QList<float>{0.2f, 0.6f} << (c * 0.2f + c * 0.6f) / (c + c);
        QTest::newRow("NaN channel left out")
            << 2 << quint64(0) << QList<float>{nan, 0.5f} << 0.25f;
        QTest::newRow("inf channel left out")
            << 2 << quint64(0) << QList<float>{0.5f, -inf} << 0.25f;
        QTest::newRow("only LFE is dropped") << 1 << quint64(0x8) << QList<float>{0.5f} << 0.0f;
        QTest::newRow("trailing part frame ignored")
            << 2 << quint64(0) << QList<float>{0.2f, 0.4f, 0.9f} << 0.3f;
    }

    void downmix()
    {
        QFETCH(int, channels);
        QFETCH(quint64, mask);
        QFETCH(QList<float>, samples);
        QFETCH(float, expected);
        TimelineMixer mixer;
        mixer.reset(kOrigin);
        mixer.push(Track::OtherSide, makeBlock(samples, 10, "a", kEngineRate, channels, mask));
        const QList<float> out = mixer.read(12);
        QCOMPARE(out[10], expected);
        QCOMPARE(out[11], 0.0f);
        QCOMPARE(mixer.level(Track::OtherSide), std::fabs(expected));
    }

    void invalidBlocks_data()
    {
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("frames");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("no channels") << 0 << kEngineRate << 4000 << false;
        QTest::newRow("33 channels") << 33 << kEngineRate << 4000 << false;
        QTest::newRow("32 channels") << 32 << kEngineRate << 4000 << true;
        QTest::newRow("7999 Hz") << 1 << 7999 << 4000 << false;
        QTest::newRow("8000 Hz") << 1 << 8000 << 4000 << true;
        QTest::newRow("empty") << 1 << kEngineRate << 0 << false;
    }

    void invalidBlocks()
    {
        QFETCH(int, channels);
        QFETCH(int, rate);
        QFETCH(int, frames);
        QFETCH(bool, accepted);
        TimelineMixer mixer;
        mixer.reset(kOrigin);
        mixer.push(Track::OtherSide, makeBlock(constant(frames * std::max(channels, 1), 0.5f), 0,
                                               "a", rate, channels));
        const QList<float> out = mixer.read(kEngineRate);
        const bool heard = std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; });
        QCOMPARE(heard, accepted);
        QCOMPARE(mixer.level(Track::Microphone) + mixer.level(Track::OtherSide) > 0.0f, accepted);
    }

    void levelDecaysPerBlock()
    {
        TimelineMixer mixer;
        mixer.reset(kOrigin);
        mixer.push(Track::Microphone, makeBlock(constant(480, -0.8f), 0));
        QCOMPARE(mixer.level(Track::Microphone), 0.8f);
        QCOMPARE(mixer.level(Track::OtherSide), 0.0f);
        mixer.push(Track::Microphone, makeBlock(constant(480, 0.1f), 480));
        QCOMPARE(mixer.level(Track::Microphone), 0.8f * 0.85f);
        mixer.read(20000);
        QCOMPARE(mixer.level(Track::Microphone), 0.8f * 0.85f);
        mixer.push(Track::Microphone, makeBlock(constant(480, 0.1f), 960)); // already read
        QCOMPARE(mixer.level(Track::Microphone), 0.8f * 0.85f * 0.85f);
    }

    // At most 128 streams keep their placement on one track; the next new
    // one empties the table and every stream starts anew.
    void converterLimit_data()
    {
        QTest::addColumn<int>("others");
        QTest::addColumn<int>("secondBlockAt");
        QTest::newRow("127 others: kept") << 127 << 480;
        QTest::newRow("128 others: dropped") << 128 << 1200;
    }

    void converterLimit()
    {
        QFETCH(int, others);
        QFETCH(int, secondBlockAt);
        TimelineMixer mixer;
        mixer.reset(kOrigin);
        mixer.push(Track::OtherSide, makeBlock(constant(480, 0.5f), 0, "s0"));
        for (int i = 0; i < others; ++i) {
            mixer.push(Track::OtherSide,
                       makeBlock(constant(1, 0.001f), 150000, QString("k%1").arg(i)));
        }
        // 15 ms late: a known stream continues where it left off.
        mixer.push(Track::OtherSide, makeBlock(constant(480, 0.25f), 1200, "s0"));
        const QList<float> out = mixer.read(2000);
        QCOMPARE(out[secondBlockAt - 1], secondBlockAt == 480 ? 0.5f : 0.0f);
        QCOMPARE(out.mid(secondBlockAt, 480), constant(480, 0.25f));
        QCOMPARE(out[secondBlockAt + 480], 0.0f);
    }
};

QTEST_APPLESS_MAIN(TimelineMixerTest)
#include "tst_timelinemixer.moc"
