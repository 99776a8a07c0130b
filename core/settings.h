#pragma once

#include "core/audioformat.h"
#include "core/selection.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

namespace tb {

struct Settings
{
    Selection source;
    bool microphoneEnabled = true;
    bool compressionEnabled = true;
    // The microphone cleaned of the speakers' echo of the other side, and of
    // steady noise, before it is mixed.
    bool echoCancellation = true;
    bool noiseSuppression = false;
    QByteArray microphoneId;
    AudioFormat format = AudioFormat::Opus;
    QString directory;
    // Both sides of the call, before any processing, in a file of their own.
    bool separateTracks = false;
};

} // namespace tb

Q_DECLARE_METATYPE(tb::Settings)
