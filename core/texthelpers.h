/*
 * Turns durations and titles into text for display and file names.
 */
#pragma once

#include <QString>

namespace tb {

// Gives hours, minutes and seconds: 3661000 becomes "01:01:01".
QString formatDuration(qint64 ms);
QString safeFileName(QString name);

} // namespace tb
