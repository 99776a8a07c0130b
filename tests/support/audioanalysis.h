#pragma once

#include "core/engine.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace tb::test {

// Decodes the first audio stream of a file with the real ffmpeg into mono
// floats at the engine's rate; inputOptions go before "-i" (e.g. "-ignore_length 1").
QList<float> decodeAudio(const QString& path, const QStringList& inputOptions = {},
                         QString* error = nullptr);

// One channel of the first audio stream (0 the left), as decodeAudio does.
QList<float> decodeChannel(const QString& path, int channel, QString* error = nullptr);

// Amplitude of the sine at frequency (Hz) in samples[begin, begin+count),
// by the Goertzel algorithm; 1.0 for a full-scale sine.
double toneAmplitude(const QList<float>& samples, double frequency, qsizetype begin = 0,
                     qsizetype count = -1, int sampleRate = kEngineRate);

// The samples with a tone notched out (a narrow band-stop filter), leaving
// whatever else is there: the echo beside the user's voice, say.
QList<float> withoutTone(const QList<float>& samples, double frequency,
                         int sampleRate = kEngineRate);

// Two tones over the 20 ms windows of samples[begin, begin+count) in which
// the first is at least `floor` strong: how many windows, and each tone's
// mean strength in them. Windows where a loaded machine left a gap (and the
// clicks at its edges) are left out, so what remains compares the tones
// where the first one really played.
struct ToneWindows
{
    int windows = 0;
    double present = 0;
    double other = 0;
};
ToneWindows toneWindows(const QList<float>& samples, double present, double other, double floor,
                        qsizetype begin = 0, qsizetype count = -1);

// What a listener misses of one side, over the 10 ms windows of a file in
// which none of the side's tones reaches `present`: until the first is heard
// (startMs, -1 when never), and after that (laterMs, from gapAtMs on), the
// file's last `tailWindows` aside, which may end while blocks are on their way.
struct ToneLoss
{
    qint64 startMs = -1;
    qint64 laterMs = 0;
    qint64 gapAtMs = -1;
};
ToneLoss toneLoss(const QList<float>& samples, const QList<double>& frequencies, double present,
                  int tailWindows);

} // namespace tb::test
