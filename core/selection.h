#pragma once

#include <QString>

namespace tb {

enum class SourceKind : qint32 {
    SystemOutput = 0,
    OutputDevice = 1,
    Application = 2,
};

// What the user wants recorded as the other side of the call.
struct Selection
{
    SourceKind kind = SourceKind::SystemOutput;
    QString id;
};

} // namespace tb
