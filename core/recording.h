#pragma once

#include "core/recordingstatus.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

namespace tb {

// A call in progress is written under its final name followed by this.
constexpr char kPartSuffix[] = ".part";

// The library's record of one recording.
struct Recording
{
    QString id;
    QString title;
    QString path;
    QString format;
    QString timezone;
    RecordingStatus status = RecordingStatus::Starting;
    QDateTime started;
    QDateTime ended;
    qint64 durationMs = 0;
    QJsonObject details;
};

} // namespace tb
