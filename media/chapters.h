#pragma once

#include "core/marker.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

namespace tb {

// The markers of a call as ffmpeg's metadata input ("-f ffmetadata"): one
// chapter from each marker to the next, the last one to the end of the call.
// A marker without a text is named by its number.
QByteArray chapterMetadata(QList<Marker> markers, qint64 durationMs);

// The same chapters as Ogg comments ("CHAPTER000=00:01:02.345" and its
// "NAME"), as "-metadata" arguments. ffmpeg's own Ogg writer rounds each
// start to the nearest whole second before adding the milliseconds, which
// puts a chapter up to a second late; the comments written here are exact.
QStringList oggChapterArguments(QList<Marker> markers, qint64 durationMs);

} // namespace tb
