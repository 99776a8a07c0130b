/*
 * Turns recordings into mono float samples by running ffmpeg, then measures sine tones in those
 * samples. Both decoders differ only in the arguments they pass to one shared helper; the
 * measuring functions work on the returned list alone and keep no state between calls.
 * toneAmplitude is the base measurement: toneWindows and toneLoss cut the samples into short
 * windows and judge each by its result.
 */
#include "tests/support/audioanalysis.h"

#include <QProcess>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tb::test {

namespace {

QList<float> decode(const QString& path, const QStringList& inputOptions, const QStringList& filter,
                    QString* error)
{
    QProcess process;
    QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                          QStringLiteral("error"), QStringLiteral("-nostdin")};
    // ffmpeg applies options to the next file named, so the input options must stand before -i,
    // while the filter and output format follow it.
    arguments << inputOptions;
    arguments << QStringLiteral("-i") << path << QStringLiteral("-map") << QStringLiteral("0:a:0")
              << filter << QStringLiteral("-ac") << QStringLiteral("1") << QStringLiteral("-ar")
              << QString::number(kEngineRate) << QStringLiteral("-f") << QStringLiteral("f32le")
              << QStringLiteral("pipe:1");
    process.start(QStringLiteral("ffmpeg"), arguments);
    // Blocks for up to two minutes; while waiting, QProcess buffers both output pipes, so a long
    // decode cannot stall on a full one.
    process.waitForFinished(120000);
    if (error)
        *error = QString::fromLocal8Bit(process.readAllStandardError());
    const QByteArray bytes = process.readAllStandardOutput();
    // The integer division drops a trailing partial sample, so the copy below never reads past the
    // bytes; no output gives an empty list.
    QList<float> samples(bytes.size() / qsizetype(sizeof(float)));
    std::memcpy(samples.data(), bytes.constData(), size_t(samples.size()) * sizeof(float));
    return samples;
}

} // namespace

QList<float> decodeAudio(const QString& path, const QStringList& inputOptions, QString* error)
{
    return decode(path, inputOptions, {}, error);
}

QList<float> decodeChannel(const QString& path, int channel, QString* error)
{
    // Channel 1 yields "pan=mono|c0=c1": the filter already leaves one channel, so the later "-ac
    // 1" has nothing to mix in.
    return decode(path, {}, {QStringLiteral("-af"), QStringLiteral("pan=mono|c0=c%1").arg(channel)},
                  error);
}

namespace {

// Runs a two-term recurrence tuned to one frequency and reads the magnitude from its last two
// states. It checks nothing itself: count must be positive and the range must lie inside samples,
// which toneAmplitude ensures.
double goertzel(const QList<float>& samples, double frequency, qsizetype begin, qsizetype count,
                int sampleRate)
{
    const double w = 2.0 * M_PI * frequency / sampleRate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    for (qsizetype i = 0; i < count; ++i) {
        const double s0 = samples.at(begin + i) + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // A sine of amplitude A ends with a magnitude near A * count / 2, so scaling by 2 / count
    // gives A back. Rounding can push a power near zero below it, hence the clamp before the root.
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / double(count);
}

// The recorder may stretch a stream by up to 500 ppm to follow its clock: a
// tone a listener hears unchanged, but half a hertz off a 1 kHz bin of a
// second, where it would read a third too quiet. Long windows are searched
// across that range, in steps of an eighth of it.
constexpr double kStretchRange = 0.0005;
constexpr int kStretchSteps = 4;
// In bins, where one bin is sampleRate / count wide: below this spread the stretch barely moves
// the reading, so one probe is enough.
constexpr double kSingleBinSpread = 0.1;

} // namespace

double toneAmplitude(const QList<float>& samples, double frequency, qsizetype begin,
                     qsizetype count, int sampleRate)
{
    // A negative count means up to the end. A range that is empty or reaches outside the samples
    // reads as silence, 0.0.
    if (count < 0)
        count = samples.size() - begin;
    if (begin < 0 || count <= 0 || begin + count > samples.size())
        return 0.0;
    // For 1 kHz over one second this is 1000 * 0.0005 * 1 = 0.5 bins, so nine probes run from
    // 999.5 to 1000.5 Hz; over 20 ms it is 0.01 and a single probe does.
    const double spreadBins = frequency * kStretchRange * double(count) / sampleRate;
    if (spreadBins < kSingleBinSpread)
        return goertzel(samples, frequency, begin, count, sampleRate);
    double strongest = 0.0;
    for (int step = -kStretchSteps; step <= kStretchSteps; ++step) {
        const double probe = frequency * (1.0 + kStretchRange * step / kStretchSteps);
        strongest = std::max(strongest, goertzel(samples, probe, begin, count, sampleRate));
    }
    return strongest;
}

QList<float> withoutTone(const QList<float>& samples, double frequency, int sampleRate)
{
    // A band-stop biquad; this Q takes out the tone and a few tens of hertz
    // around it, and leaves the rest of the spectrum as it was.
    constexpr double q = 2.0;
    const double w = 2.0 * M_PI * frequency / sampleRate;
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    // The notch is symmetric: b0 also serves as the x2 coefficient, and b1 as the y1 coefficient,
    // so the three values cover five terms below.
    const double b0 = 1.0 / a0;
    const double b1 = -2.0 * std::cos(w) / a0;
    const double a2 = (1.0 - alpha) / a0;
    QList<float> out(samples.size());
    // The history starts at zero, so the first samples of the result carry the filter's settling
    // and some of the tone.
    double x1 = 0.0;
    double x2 = 0.0;
    double y1 = 0.0;
    double y2 = 0.0;
    for (qsizetype n = 0; n < samples.size(); ++n) {
        const double x = samples.at(n);
        const double y = b0 * x + b1 * x1 + b0 * x2 - b1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        out[n] = float(y);
    }
    return out;
}

ToneWindows toneWindows(const QList<float>& samples, double present, double other, double floor,
                        qsizetype begin, qsizetype count)
{
    constexpr qsizetype window = kEngineRate / 50;
    if (count < 0)
        count = samples.size() - begin;
    ToneWindows result;
    // A negative begin is raised to 0, and a last window that does not fit whole is skipped.
    for (qsizetype n = std::max<qsizetype>(0, begin);
         n + window <= std::min(begin + count, samples.size()); n += window) {
        const double strength = toneAmplitude(samples, present, n, window);
        if (strength < floor)
            continue;
        ++result.windows;
        result.present += strength;
        result.other += toneAmplitude(samples, other, n, window);
    }
    // With no window strong enough, both means stay 0 instead of dividing by zero.
    if (result.windows > 0) {
        result.present /= result.windows;
        result.other /= result.windows;
    }
    return result;
}

ToneLoss toneLoss(const QList<float>& samples, const QList<double>& frequencies, double present,
                  int tailWindows)
{
    constexpr qsizetype kWindowFrames = kEngineRate / 100;
    ToneLoss loss;
    const qsizetype windows = samples.size() / kWindowFrames;
    qsizetype first = -1;
    qint64 missing = 0;
    // If the tail covers all the windows, the loop does not run and the defaults are returned.
    for (qsizetype w = 0; w < windows - tailWindows; ++w) {
        const bool heard = std::any_of(frequencies.begin(), frequencies.end(), [&](double hz) {
            return toneAmplitude(samples, hz, w * kWindowFrames, kWindowFrames) > present;
        });
        if (first < 0 && heard) {
            first = w;
        } else if (first >= 0 && !heard) {
            // Silent windows add up even when they are not adjacent, but only the first sets
            // gapAtMs. With the tone first heard in window 3 and missing in 7 and 9, startMs is
            // 30, gapAtMs 70 and laterMs 20.
            if (missing++ == 0)
                loss.gapAtMs = framesToMs(w * kWindowFrames);
        }
    }
    if (first >= 0) {
        loss.startMs = framesToMs(first * kWindowFrames);
        loss.laterMs = framesToMs(missing * kWindowFrames);
    }
    return loss;
}

} // namespace tb::test
