/*
 * Checks the second form of the mixer's read, which also fills a list with the two tracks'
 * unprocessed frames. Blocks stamped relative to one origin are pushed into a mixer reset to that
 * origin, then read back and compared with the pushed samples. One test covers alignment and an
 * unchanged mix, the other out-of-range sums.
 */
#include "core/engine.h"
#include "recorder/timelinemixer.h"

#include <QtTest>

#include <cmath>
#include <limits>

using namespace tb;

namespace {

constexpr qint64 kOrigin = 3'000'000'000;
constexpr int kFrames = 4800;

AudioBlock block(const QList<float>& samples, qint64 frame, const QString& key)
{
    AudioBlock result;
    result.samples = samples;
    result.sampleRate = kEngineRate;
    result.channels = 1;
    result.timestamp = kOrigin + framesToNs(frame);
    // The key tells streams of one track apart: blocks at the same time add up only under
    // different keys, while one key would continue a single stream.
    result.streamKey = key;
    return result;
}

QList<float> ramp(int count, float from, float step)
{
    QList<float> samples(count);
    for (int i = 0; i < count; ++i)
        samples[i] = from + step * float(i);
    return samples;
}

} // namespace

// The sides a read hands out beside the mix: each track's frames as they
// arrived, on the mix's own frames, before any processing.
class MixerSidesTest : public QObject
{
    Q_OBJECT

private slots:
    void sidesAreTheTracksBeforeProcessing_data()
    {
        QTest::addColumn<bool>("compression");
        // The expected sides are the same in both rows, since compression may change only the mix.
        QTest::newRow("plain mix") << false;
        QTest::newRow("compressed mix") << true;
    }

    void sidesAreTheTracksBeforeProcessing()
    {
        QFETCH(bool, compression);
        TimelineMixer withSides;
        TimelineMixer mixOnly;
        const QList<float> voice = ramp(kFrames, 0.01f, 0.0001f);
        const QList<float> call = ramp(kFrames / 2, -0.2f, 0.0002f);
        for (TimelineMixer* mixer : {&withSides, &mixOnly}) {
            mixer->reset(kOrigin);
            mixer->setCompressionEnabled(compression);
            mixer->push(Track::Microphone, block(voice, 0, QStringLiteral("mic")));
            // The other side starts later and is two streams summed.
            mixer->push(Track::OtherSide, block(call, 1000, QStringLiteral("a")));
            mixer->push(Track::OtherSide, block(call, 1000, QStringLiteral("b")));
        }

        QList<float> sides;
        QList<float> mix;
        // Read in uneven pieces, as the worker's ticks do.
        for (const int piece : {1, 999, 1500, kFrames - 2500}) {
            QList<float> part;
            mix += withSides.read(piece, part);
            QCOMPARE(part.size(), 2 * piece);
            sides += part;
        }
        // One whole read without sides must give the same mix, so neither asking for sides nor the
        // piece sizes may alter it.
        QCOMPARE(mix, mixOnly.read(kFrames));
        for (int n = 0; n < kFrames; ++n) {
            // The call covers frames 1000 to 3399; at frame 1000 two streams of -0.2 give -0.4.
            const float expectedCall =
                n >= 1000 && n < 1000 + kFrames / 2 ? 2 * call.at(n - 1000) : 0.0f;
            QCOMPARE(sides.at(2 * n), voice.at(n));
            QCOMPARE(sides.at(2 * n + 1), expectedCall);
        }
    }

    // A sum that leaves the range, or overflows, is no sample to encode.
    void sidesStayInRange()
    {
        TimelineMixer mixer;
        mixer.reset(kOrigin);
        const float huge = std::numeric_limits<float>::max();
        mixer.push(Track::Microphone, block(QList<float>(10, 0.8f), 0, QStringLiteral("a")));
        mixer.push(Track::Microphone, block(QList<float>(10, 0.8f), 0, QStringLiteral("b")));
        mixer.push(Track::OtherSide, block(QList<float>(10, huge), 0, QStringLiteral("c")));
        mixer.push(Track::OtherSide, block(QList<float>(10, huge), 0, QStringLiteral("d")));
        QList<float> sides;
        mixer.read(10, sides);
        for (int n = 0; n < 10; ++n) {
            // 0.8 + 0.8 = 1.6 is clamped to 1, but a sum that overflows to infinity becomes 0.
            QCOMPARE(sides.at(2 * n), 1.0f);
            QCOMPARE(sides.at(2 * n + 1), 0.0f);
        }
        // The list still holds 20 values here, so an empty read must clear it.
        mixer.read(0, sides);
        QVERIFY(sides.isEmpty());
    }
};

QTEST_GUILESS_MAIN(MixerSidesTest)

#include "tst_mixersides.moc"
