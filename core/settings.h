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
    QByteArray microphoneId;
    AudioFormat format = AudioFormat::Opus;
    QString directory;
    // Both sides of the call, before any processing, in a file of their own.
    bool separateTracks = false;
};

} // namespace tb

Q_DECLARE_METATYPE(tb::Settings)
