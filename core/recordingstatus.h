#pragma once

#include <QString>

namespace tb {

// Where a recording stands. Stored in the library as the lower-case texts
// that recordingStatusToText gives.
enum class RecordingStatus : qint32 {
    Starting = 0,
    Recording = 1,
    Paused = 2,
    Ready = 3,
    Failed = 4,
    // Written only for a call found unfinished at start-up: it needs recovery.
    Interrupted = 5,
};

// A text that names no status is read as Starting, the state of a row that
// never got further, so that it is shown as such and not taken as finished.
RecordingStatus recordingStatusFromText(const QString& text);
RecordingStatus recordingStatusFromText(QLatin1String text);
QString recordingStatusToText(RecordingStatus status);

} // namespace tb
