#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace tb::test {

// Decodes the first audio stream of a file with the real ffmpeg into 48 kHz
// mono floats; inputOptions go before "-i" (e.g. "-ignore_length 1").
QList<float> decodeAudio(const QString& path, const QStringList& inputOptions = {},
                         QString* error = nullptr);

// Amplitude of the sine at frequency (Hz) in samples[begin, begin+count),
// by the Goertzel algorithm; 1.0 for a full-scale sine.
double toneAmplitude(const QList<float>& samples, double frequency, qsizetype begin = 0,
                     qsizetype count = -1, int sampleRate = 48000);

} // namespace tb::test
