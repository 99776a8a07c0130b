#pragma once

#include <QString>

namespace tb {

enum class AudioFormat : qint32 {
    Opus = 0,
    Mp3 = 1,
    Wav = 2,
};

// Case-sensitive on purpose: stored texts are always written in lower case,
// anything else is treated as the default.
AudioFormat formatFromText(const QString& text);
QString formatToText(AudioFormat format);

} // namespace tb
