#include "core/engine.h"
#include "recorder/speechcompressor.h"

#include <QtTest>

#include <cmath>
#include <limits>

using namespace tb;

namespace {

constexpr int kSettleSamples = 5 * kEngineRate;

double gainDb(float in, float out)
{
    return 20.0 * std::log10(double(out) / double(in));
}

// Feeds a constant amplitude long enough for the envelope to settle and
// returns the gain of the last sample.
double settledGainDb(float amplitude)
{
    SpeechCompressor compressor;
    float out = 0.0f;
    for (int i = 0; i < kSettleSamples; ++i) {
        // Alternating sign: speech is never one-sided, and the envelope must
        // follow magnitude only.
        out = compressor.process(i % 2 ? -amplitude : amplitude);
    }
    return gainDb(amplitude, std::fabs(out));
}

// The compressor as its formulas read, in dB, with log10 and pow per sample.
float referenceProcess(float& envelope, float x)
{
    if (!(std::fabs(x) <= std::numeric_limits<float>::max()))
        x = 0.0f;
    const float a = std::fabs(x);
    const float c = a > envelope ? 0.9958419799804688f : 0.999916672706604f;
    const float e = (1.0f - c) * a + envelope * c;
    double g = 0.6;
    if (e < 1.0e-8f) {
        envelope = 0.0f;
    } else {
        envelope = e;
        const double level = 20.0 * std::log10(double(e)) + 26.0;
        if (level > 3.0) {
            g = (12.0 - level * 0.6666666666666667) / 20.0;
        } else if (level > -3.0) {
            const double t = level + 3.0;
            g = (12.0 - (t * (0.6666666666666667 * t)) / 12.0) / 20.0;
        }
    }
    return float(std::pow(10.0, g) * double(x));
}

} // namespace

class SpeechCompressorTest : public QObject
{
    Q_OBJECT

private slots:
    void coefficientsAreExact()
    {
        const SpeechCompressor compressor;
        QCOMPARE(double(compressor.attack), 0.9958419799804688);
        QCOMPARE(double(compressor.release), 0.999916672706604);
        QCOMPARE(compressor.envelope, 0.0f);
    }

    void silenceStaysExactlyZero()
    {
        SpeechCompressor compressor;
        for (int i = 0; i < kEngineRate; ++i) {
            QCOMPARE(compressor.process(0.0f), 0.0f);
        }
        QCOMPARE(compressor.envelope, 0.0f);

        // After speech the envelope decays and is snapped to zero rather
        // than lingering in denormals.
        for (int i = 0; i < 4800; ++i) {
            compressor.process(0.5f);
        }
        QVERIFY(compressor.envelope > 0.1f);
        int samples = 0;
        while (compressor.envelope != 0.0f && samples < 60 * kEngineRate) {
            QCOMPARE(compressor.process(0.0f), 0.0f);
            ++samples;
        }
        QCOMPARE(compressor.envelope, 0.0f);
        QVERIFY(std::fpclassify(compressor.envelope) == FP_ZERO);
    }

    void nonFiniteInputCountsAsSilence_data()
    {
        QTest::addColumn<float>("input");
        QTest::newRow("nan") << std::numeric_limits<float>::quiet_NaN();
        QTest::newRow("+inf") << std::numeric_limits<float>::infinity();
        QTest::newRow("-inf") << -std::numeric_limits<float>::infinity();
    }

    void nonFiniteInputCountsAsSilence()
    {
        QFETCH(float, input);
        SpeechCompressor withBad;
        SpeechCompressor withZero;
        for (int i = 0; i < 2400; ++i) {
            withBad.process(0.3f);
            withZero.process(0.3f);
        }
        QCOMPARE(withBad.process(input), 0.0f);
        withZero.process(0.0f);
        QCOMPARE(withBad.envelope, withZero.envelope);
        for (int i = 0; i < 100; ++i) {
            QCOMPARE(withBad.process(0.3f), withZero.process(0.3f));
        }
    }

    // Settled gain over the curve: L is the level relative to -26 dBFS.
    void settledGain_data()
    {
        QTest::addColumn<double>("level");
        QTest::addColumn<double>("expectedDb");
        // 0.01 is raised by 10^0.6.
        QTest::newRow("-40 dBFS") << -14.0 << 12.0;
        QTest::newRow("knee start") << -3.0 << 12.0;
        QTest::newRow("knee middle") << 0.0 << 11.5;
        QTest::newRow("knee end") << 3.0 << 10.0;
        QTest::newRow("-16 dBFS") << 10.0 << 12.0 - 10.0 * 2.0 / 3.0;
        QTest::newRow("0 dBFS") << 26.0 << 12.0 - 26.0 * 2.0 / 3.0;
    }

    void settledGain()
    {
        QFETCH(double, level);
        QFETCH(double, expectedDb);
        const float amplitude = float(std::pow(10.0, (level - 26.0) / 20.0));
        const double measured = settledGainDb(amplitude);
        QVERIFY2(std::fabs(measured - expectedDb) < 0.01,
                 qPrintable(QStringLiteral("%1 dB, expected %2 dB").arg(measured).arg(expectedDb)));
    }

    void curveIsContinuousAtKneeEdges_data()
    {
        QTest::addColumn<double>("edge");
        QTest::newRow("L = -3") << -3.0;
        QTest::newRow("L = +3") << 3.0;
    }

    void curveIsContinuousAtKneeEdges()
    {
        QFETCH(double, edge);
        constexpr double kStep = 0.01;
        const double below = settledGainDb(float(std::pow(10.0, (edge - kStep - 26.0) / 20.0)));
        const double above = settledGainDb(float(std::pow(10.0, (edge + kStep - 26.0) / 20.0)));
        // The knee's slope at its edges is 0 and -2/3 dB per dB: a step of
        // 0.02 dB may move the gain by at most 0.02 * 2/3 dB plus rounding.
        QVERIFY2(std::fabs(below - above) < 0.02,
                 qPrintable(QStringLiteral("%1 vs %2 dB").arg(below).arg(above)));
    }

    // Every sample of a sweep through silence, the knee and full scale, with
    // bursts and decays, stays within 1e-6 of the formulas.
    void matchesTheFormulasSampleBySample_data()
    {
        QTest::addColumn<double>("fromDb");
        QTest::addColumn<double>("toDb");
        QTest::newRow("silence to quiet") << -200.0 << -40.0;
        QTest::newRow("through the knee") << -35.0 << -17.0;
        QTest::newRow("knee edges") << -29.5 << -22.5;
        QTest::newRow("loud") << -20.0 << 0.0;
        QTest::newRow("whole range") << -160.0 << 0.0;
        // A source that delivers more than full scale.
        QTest::newRow("over full scale") << -10.0 << 30.0;
    }

    void matchesTheFormulasSampleBySample()
    {
        QFETCH(double, fromDb);
        QFETCH(double, toDb);
        constexpr int kSamples = 2 * 48000;
        SpeechCompressor compressor;
        float envelope = 0.0f;
        double worst = 0.0;
        const double ceiling = std::max(1.0, std::pow(10.0, toDb / 20.0));
        for (int i = 0; i < kSamples; ++i) {
            // A slow sweep, a 200 Hz carrier and a burst every 100 ms.
            const double db = fromDb + (toDb - fromDb) * i / kSamples;
            const double burst = (i % 4800) < 48 ? 4.0 : 1.0;
            const float x = float(std::min(ceiling, std::pow(10.0, db / 20.0) * burst) *
                                  std::sin(2.0 * M_PI * 200.0 * i / 48000.0));
            const float got = compressor.process(x);
            const float want = referenceProcess(envelope, x);
            worst = std::max(worst, std::fabs(double(got) - double(want)));
            QCOMPARE(compressor.envelope, envelope);
        }
        QVERIFY2(worst <= 1e-6, qPrintable(QString::number(worst)));
    }

    void burstAfterSilenceGetsNearlyFullGain()
    {
        SpeechCompressor compressor;
        for (int i = 0; i < kEngineRate; ++i) {
            compressor.process(0.0f);
        }
        const float out = compressor.process(0.9f);
        QVERIFY(gainDb(0.9f, out) > 11.9);
        // The envelope catches up within a few time constants of 5 ms.
        float later = 0.0f;
        for (int i = 0; i < 48 * 30; ++i) {
            later = compressor.process(0.9f);
        }
        QVERIFY(gainDb(0.9f, later) < 0.0);
    }
};

QTEST_APPLESS_MAIN(SpeechCompressorTest)
#include "tst_speechcompressor.moc"
