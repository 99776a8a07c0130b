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
};

} // namespace tb

Q_DECLARE_METATYPE(tb::Settings)
