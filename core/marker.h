#pragma once

#include <QString>

namespace tb {

// A moment of a call the user marked: where it falls in the call's file and
// what the user called it (empty until named).
struct Marker
{
    // The library's number of the marker's event.
    qint64 id = 0;
    qint64 positionMs = 0;
    QString text;
};

// The journal kind of a marker's event and its details' keys.
constexpr char kMarkerEvent[] = "marker";
constexpr char kMarkerPositionKey[] = "positionMs";
constexpr char kMarkerTextKey[] = "text";

} // namespace tb
