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
    // The block follows the previous one of its stream sample for sample,
    // delivered without a pause that could have lost audio: its stamp may
    // wander with the server's timing reports, but the audio did not move.
    bool unbroken = false;
};

} // namespace tb

Q_DECLARE_METATYPE(tb::AudioBlock)
