#pragma once

#include "core/marker.h"

#include <QByteArray>
#include <QList>

namespace tb {

// The markers of a call as ffmpeg's metadata input ("-f ffmetadata"): one
// chapter from each marker to the next, the last one to the end of the call.
// A marker without a text is named by its number.
QByteArray chapterMetadata(QList<Marker> markers, qint64 durationMs);

} // namespace tb
