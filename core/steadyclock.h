#pragma once

#include <QtGlobal>

#include <chrono>

namespace tb {

// Engine time: nanoseconds of the process's steady clock, the clock that
// stamps every captured block, so all producers share one timeline.
inline qint64 steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace tb
