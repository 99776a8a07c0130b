/*
 * Maps recording statuses to their stored texts and back by searching one table, so both
 * directions agree.
 */
#include "core/recordingstatus.h"

#include <array>
#include <utility>

namespace tb {

namespace {

// A new status needs a row here and a larger count; without a row it is written as "starting" and
// reads back as Starting.
constexpr std::array<std::pair<RecordingStatus, const char*>, 6> kTexts{{
    {RecordingStatus::Starting, "starting"},
    {RecordingStatus::Recording, "recording"},
    {RecordingStatus::Paused, "paused"},
    {RecordingStatus::Ready, "ready"},
    {RecordingStatus::Failed, "failed"},
    {RecordingStatus::Interrupted, "interrupted"},
}};

} // namespace

RecordingStatus recordingStatusFromText(const QString& text)
{
    for (const auto& [status, name] : kTexts) {
        if (text == QLatin1String(name))
            return status;
    }
    return RecordingStatus::Starting;
}

// Compares the caller's bytes in place, so reading a status from a database row builds no QString.
RecordingStatus recordingStatusFromText(QLatin1String text)
{
    for (const auto& [status, name] : kTexts) {
        if (text == QLatin1String(name))
            return status;
    }
    return RecordingStatus::Starting;
}

QString recordingStatusToText(RecordingStatus status)
{
    for (const auto& [known, name] : kTexts) {
        if (known == status)
            return QLatin1String(name);
    }
    // Reached only by a value that has no row in the table.
    return QStringLiteral("starting");
}

} // namespace tb
