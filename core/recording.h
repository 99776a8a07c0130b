#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

namespace tb {

// The library's record of one recording.
struct Recording
{
    QString id;
    QString title;
    QString path;
    QString format;
    QString timezone;
    QString status;
    QDateTime started;
    QDateTime ended;
    qint64 durationMs = 0;
    QJsonObject details;
};

} // namespace tb
