#pragma once

#include "core/engine.h"

#include <QList>
#include <QMetaType>
#include <QString>

namespace tb {

// One block of captured audio, stamped on the process's steady clock so that
// blocks of all producers can be placed on one timeline.
struct AudioBlock
{
    QList<float> samples;
    int sampleRate = kEngineRate;
    int channels = 1;
    qint64 timestamp = 0;
    quint64 channelMask = 0;
    QString streamKey;
};

} // namespace tb

Q_DECLARE_METATYPE(tb::AudioBlock)
