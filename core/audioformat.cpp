/*
 * Translates audio formats to their stored texts and back; a text written by formatToText reads
 * back as the same format.
 */
#include "core/audioformat.h"

namespace tb {

AudioFormat formatFromText(const QString& text)
{
    if (text == QLatin1String("wav"))
        return AudioFormat::Wav;
    if (text == QLatin1String("mp3"))
        return AudioFormat::Mp3;
    return AudioFormat::Opus;
}

QString formatToText(AudioFormat format)
{
    switch (format) {
    case AudioFormat::Wav:
        return QStringLiteral("wav");
    case AudioFormat::Mp3:
        return QStringLiteral("mp3");
    // Opus shares this branch with values outside the enum.
    default:
        return QStringLiteral("opus");
    }
}

} // namespace tb
