#include "core/engine.h"
#include "recorder/echocanceller.h"
#include "recorder/timelinemixer.h"
#include "tests/support/audioanalysis.h"

#include <QtTest>

#include <cmath>
#include <random>
#include <vector>

using namespace tb;

namespace {

constexpr qint64 kOrigin = 5'000'000'000;
constexpr int kSeconds = 30;
constexpr int kFrames = kSeconds * kEngineRate;
constexpr int kConvergenceFrames = 2 * kEngineRate;
// The speakers as the microphone hears them: 40 ms away at -6 dB, with a few
// of the room's reflections after.
constexpr int kEchoDelayFrames = 40 * kEngineRate / 1000;
constexpr double kEchoGain = 0.5;
constexpr double kNearFrequency = 1000.0;
constexpr float kNearAmplitude = 0.1f;
constexpr int kBlockFrames = 960;
// What a canceller that hears no echo may change in a microphone at most,
// beside the microphone itself: its model's guesses stay about 18 dB
// below, where a track one frame out of step with the raw one differs by
// -12 dB and one a millisecond out by +3 dB.
constexpr double kLeftAloneDb = -15.0;

// Noise shaped like speech: most energy between a few hundred hertz and a
// few kilohertz, in syllables of about 200 ms with pauses between words.
std::vector<float> speechLike(int frames, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> white(0.0f, 1.0f);
    std::uniform_int_distribution<int> syllable(kEngineRate / 8, kEngineRate / 3);
    std::uniform_real_distribution<float> loudness(0.3f, 1.0f);
    std::vector<float> out(size_t(frames), 0.0f);
    double low = 0.0;
    double lower = 0.0;
    double lowest = 0.0;
    double previousLow = 0.0;
    double band = 0.0;
    int n = 0;
    while (n < frames) {
        const int length = syllable(random);
        const float level = loudness(random);
        const bool pause = random() % 5 == 0;
        for (int i = 0; i < length && n < frames; ++i, ++n) {
            const double x = white(random);
            // A high-pass at ~200 Hz after three low-passes at ~3 kHz: a
            // voice as a call carries it, whose codec passes little above
            // 7 kHz; above 10 kHz it holds some 35 dB less than below.
            low += 0.32 * (x - low);
            lower += 0.32 * (low - lower);
            lowest += 0.32 * (lower - lowest);
            band = 0.974 * (band + lowest - previousLow);
            previousLow = lowest;
            const double envelope = std::sin(M_PI * i / length);
            out[size_t(n)] = pause ? 0.0f : float(0.5 * level * envelope * band);
        }
    }
    return out;
}

// The far end at a fractional frame, between its four frames around.
double farAt(const std::vector<float>& far, double frame)
{
    const qint64 k = qint64(std::floor(frame));
    if (k < 1 || k + 2 >= qint64(far.size()))
        return 0.0;
    const double t = frame - double(k);
    const double y0 = far[size_t(k - 1)];
    const double y1 = far[size_t(k)];
    const double y2 = far[size_t(k + 1)];
    const double y3 = far[size_t(k + 2)];
    return y1 + 0.5 * t *
                    (y2 - y0 +
                     t * (2.0 * y0 - 5.0 * y1 + 4.0 * y2 - y3 + t * (3.0 * (y1 - y2) + y3 - y0)));
}

// The echo path's delay may move: by driftPpm, or swinging by wanderMs about
// where it is, once a minute.
struct Path
{
    int delayMs = 40;
    double driftPpm = 0.0;
    double wanderMs = 0.0;
};

constexpr double kWanderPeriodSeconds = 60.0;

std::vector<float> echoOf(const std::vector<float>& far, const Path& path = {})
{
    // Direct path, then reflections, each later and weaker.
    const std::vector<std::pair<int, double>> taps = {
        {0, kEchoGain}, {130, -0.18}, {310, 0.09}, {620, -0.05}, {1100, 0.025}};
    std::vector<float> out(far.size(), 0.0f);
    for (size_t n = 0; n < far.size(); ++n) {
        const double seconds = double(n) / kEngineRate;
        const double delay = path.delayMs * kEngineRate / 1000.0 +
                             path.driftPpm * 1e-6 * double(n) +
                             path.wanderMs * kEngineRate / 1000.0 *
                                 std::sin(2.0 * M_PI * seconds / kWanderPeriodSeconds);
        double sum = 0.0;
        for (const auto& [lag, gain] : taps)
            sum += gain * farAt(far, double(n) - delay - lag);
        out[n] = float(sum);
    }
    return out;
}

std::vector<float> tone(int frames)
{
    std::vector<float> out(static_cast<size_t>(frames));
    for (int n = 0; n < frames; ++n)
        out[size_t(n)] =
            kNearAmplitude * float(std::sin(2.0 * M_PI * kNearFrequency * n / kEngineRate));
    return out;
}

AudioBlock blockOf(const std::vector<float>& samples, int first, int count, const QString& key)
{
    AudioBlock block;
    block.samples = QList<float>(samples.begin() + first, samples.begin() + first + count);
    block.timestamp = kOrigin + framesToNs(first);
    block.streamKey = key;
    return block;
}

struct Result
{
    QList<float> mix;
    QList<float> rawMicrophone;
    QList<float> otherSide;
};

// Plays both sides through a mixer as the worker does: a block at a time,
// read a little behind in pieces that never fall on the canceller's frames,
// and at the end everything up to the last frame given.
Result run(const std::vector<float>& microphone, const std::vector<float>& far, bool echo,
           bool noise)
{
    constexpr int lagFrames = 3 * kBlockFrames / 2;
    TimelineMixer mixer;
    mixer.reset(kOrigin);
    QString error;
    if (!mixer.setEchoProcessing(echo, noise, error))
        qFatal("%s", qPrintable(error));
    Result result;
    const auto readTo = [&](qint64 target) {
        while (mixer.position() < target) {
            const int piece =
                int(std::min<qint64>(target - mixer.position(), kBlockFrames / 3 + 7));
            QList<float> sides;
            result.mix += mixer.read(piece, sides);
            for (int n = 0; n < piece; ++n) {
                result.rawMicrophone << sides.at(2 * n);
                result.otherSide << sides.at(2 * n + 1);
            }
        }
    };
    const int frames = int(microphone.size());
    for (int first = 0; first < frames; first += kBlockFrames) {
        const int count = std::min(kBlockFrames, frames - first);
        mixer.push(Track::Microphone, blockOf(microphone, first, count, QStringLiteral("mic")));
        mixer.push(Track::OtherSide, blockOf(far, first, count, QStringLiteral("far")));
        readTo(std::max<qint64>(0, first + count - lagFrames - mixer.lookahead()));
    }
    readTo(frames);
    return result;
}

// The microphone track after cancellation: the mix without the other side.
QList<float> cleanedMicrophone(const Result& result)
{
    QList<float> out(result.mix.size());
    for (qsizetype n = 0; n < out.size(); ++n)
        out[n] = result.mix.at(n) - result.otherSide.at(n);
    return out;
}

double energy(const QList<float>& samples, qsizetype begin, qsizetype end)
{
    double sum = 0.0;
    for (qsizetype n = begin; n < end; ++n)
        sum += double(samples.at(n)) * samples.at(n);
    return sum;
}

double decibels(double ratio)
{
    return 10.0 * std::log10(ratio);
}

std::vector<float> sum(const std::vector<float>& a, const std::vector<float>& b)
{
    std::vector<float> out(a.size());
    for (size_t n = 0; n < a.size(); ++n)
        out[n] = a[n] + b[n];
    return out;
}

} // namespace

class EchoCancellerTest : public QObject
{
    Q_OBJECT

private slots:
    // The far end alone, heard through the speakers: the cleaned microphone
    // holds at least 25 dB less of it than the raw one once converged, at
    // a laptop's delay and at a wireless speaker's, which the canceller has
    // to find on its own.
    // A path whose delay moves is followed: the model alone, learning the
    // room, would fall behind it by far more than 25 dB allows.
    void removesTheSpeakersEcho_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<double>("driftPpm");
        QTest::addColumn<double>("wanderMs");
        QTest::newRow("laptop speakers, 40 ms") << 40 << 0.0 << 0.0;
        QTest::newRow("wireless speaker, 230 ms") << 230 << 0.0 << 0.0;
        // The server's loopback holds its latency by resampling: 0.7 ms in
        // 11 s was seen on PulseAudio.
        QTest::newRow("a loop holding its latency, 60 ppm") << 40 << 60.0 << 0.0;
        // Speakers and microphone on two cards whose clocks differ, before the
        // timeline follows them.
        QTest::newRow("two cards, 300 ppm apart") << 40 << 300.0 << 0.0;
        QTest::newRow("two cards, 0.5 ms apart and back") << 40 << 0.0 << 0.5;
    }

    void removesTheSpeakersEcho()
    {
        QFETCH(int, delayMs);
        QFETCH(double, driftPpm);
        QFETCH(double, wanderMs);
        const std::vector<float> far = speechLike(kFrames, 7);
        const Result result = run(echoOf(far, {delayMs, driftPpm, wanderMs}), far, true, false);
        const QList<float> cleaned = cleanedMicrophone(result);
        const double raw = energy(result.rawMicrophone, kConvergenceFrames, kFrames);
        QVERIFY(raw > 0.0);
        const double erle =
            decibels(raw / std::max(energy(cleaned, kConvergenceFrames, kFrames), 1e-12));
        qInfo("echo return loss enhancement %.1f dB", erle);
        QVERIFY2(erle >= 25.0, qPrintable(QString::number(erle)));
    }

    // The user's own voice (a tone) stays as loud as it was, with the far end
    // silent and while both talk at once; in double talk, after the far end
    // alone has taught the canceller the room, the echo still goes.
    void keepsTheNearEnd_data()
    {
        QTest::addColumn<bool>("farTalks");
        QTest::newRow("near end alone") << false;
        QTest::newRow("double talk") << true;
    }

    void keepsTheNearEnd()
    {
        QFETCH(bool, farTalks);
        constexpr int nearFrom = 10 * kEngineRate;
        constexpr int measuredFrom = nearFrom + kConvergenceFrames;
        const std::vector<float> far =
            farTalks ? speechLike(kFrames, 11) : std::vector<float>(size_t(kFrames), 0.0f);
        std::vector<float> near = tone(kFrames);
        std::fill(near.begin(), near.begin() + nearFrom, 0.0f);
        const Result result = run(sum(echoOf(far), near), far, true, false);
        const QList<float> cleaned = cleanedMicrophone(result);
        const double kept =
            test::toneAmplitude(cleaned, kNearFrequency, measuredFrom, kFrames - measuredFrom);
        const double change = 20.0 * std::log10(kept / kNearAmplitude);
        qInfo("near-end tone changed by %.2f dB", change);
        QVERIFY2(std::fabs(change) <= 1.0, qPrintable(QString::number(change)));
        if (!farTalks)
            return;
        const double erle = decibels(
            energy(test::withoutTone(result.rawMicrophone, kNearFrequency), measuredFrom, kFrames) /
            std::max(energy(test::withoutTone(cleaned, kNearFrequency), measuredFrom, kFrames),
                     1e-12));
        qInfo("echo removed in double talk by %.1f dB", erle);
        QVERIFY2(erle >= 10.0, qPrintable(QString::number(erle)));
    }

    // A headset: the microphone hears a voice of its own and none of the far
    // end, which the cleaned track must then equal; the separate sides stay
    // what arrived, frame for frame, and nothing is held back at the end.
    void headsetIsLeftAlone()
    {
        const std::vector<float> far = speechLike(kFrames, 13);
        const std::vector<float> near = speechLike(kFrames, 17);
        const Result result = run(near, far, true, false);
        QCOMPARE(result.mix.size(), qsizetype(kFrames));
        const QList<float> cleaned = cleanedMicrophone(result);
        const double change = decibels(energy(cleaned, kConvergenceFrames, kFrames) /
                                       energy(result.rawMicrophone, kConvergenceFrames, kFrames));
        qInfo("headset microphone changed by %.2f dB", change);
        QVERIFY2(std::fabs(change) <= 0.5, qPrintable(QString::number(change)));
        // Frame for frame, not only as loud: a cleaned track late or early
        // beside the raw one is out of step with the other side in the mix.
        QList<float> difference(cleaned.size());
        for (qsizetype n = 0; n < cleaned.size(); ++n)
            difference[n] = cleaned.at(n) - result.rawMicrophone.at(n);
        const double apart = decibels(energy(difference, kConvergenceFrames, kFrames) /
                                      energy(result.rawMicrophone, kConvergenceFrames, kFrames));
        qInfo("headset microphone differs from the raw one by %.1f dB", apart);
        QVERIFY2(apart <= kLeftAloneDb, qPrintable(QString::number(apart)));
        for (const int n : {0, kFrames / 2, kFrames - 1}) {
            QCOMPARE(result.rawMicrophone.at(n), near[size_t(n)]);
            QCOMPARE(result.otherSide.at(n), far[size_t(n)]);
        }
        // The last frame, short of a canceller's whole frame, is there too.
        QVERIFY(energy(cleaned, kFrames - kBlockFrames / 2, kFrames) > 0.0);
    }

    // Steady noise in the room is taken out only when asked for, and never
    // by the echo cancellation alone.
    void suppressesNoiseOnlyWhenAsked_data()
    {
        QTest::addColumn<bool>("echo");
        QTest::addColumn<bool>("noise");
        QTest::addColumn<double>("leastLoss");
        QTest::addColumn<double>("mostLoss");
        QTest::newRow("echo cancellation only") << true << false << -0.5 << 0.5;
        QTest::newRow("noise suppression only") << false << true << 6.0 << 100.0;
        QTest::newRow("both") << true << true << 6.0 << 100.0;
    }

    void suppressesNoiseOnlyWhenAsked()
    {
        QFETCH(bool, echo);
        QFETCH(bool, noise);
        QFETCH(double, leastLoss);
        QFETCH(double, mostLoss);
        constexpr int frames = 10 * kEngineRate;
        std::mt19937 random(23);
        std::normal_distribution<float> white(0.0f, 0.01f);
        std::vector<float> hiss(static_cast<size_t>(frames));
        for (float& sample : hiss)
            sample = white(random);
        const Result result = run(hiss, std::vector<float>(size_t(frames), 0.0f), echo, noise);
        const double loss = decibels(energy(result.rawMicrophone, kConvergenceFrames, frames) /
                                     energy(cleanedMicrophone(result), kConvergenceFrames, frames));
        qInfo("steady noise lowered by %.1f dB", loss);
        QVERIFY2(loss >= leastLoss && loss <= mostLoss, qPrintable(QString::number(loss)));
    }

    // Switched off, the mixer is exactly what it was without any of this.
    void offChangesNothing()
    {
        const std::vector<float> far = speechLike(kEngineRate, 19);
        const std::vector<float> microphone = sum(echoOf(far), tone(kEngineRate));
        const Result result = run(microphone, far, false, false);
        for (int n = 0; n < kEngineRate; ++n) {
            QCOMPARE(result.rawMicrophone.at(n), microphone[size_t(n)]);
            QCOMPARE(result.otherSide.at(n), far[size_t(n)]);
        }
    }
};

QTEST_GUILESS_MAIN(EchoCancellerTest)
#include "tst_echocanceller.moc"
