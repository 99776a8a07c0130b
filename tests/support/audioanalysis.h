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

} // namespace tb::test
