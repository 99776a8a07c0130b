#pragma once

#include <QtGlobal>

namespace tb {

// The engine's one timeline: every producer is converted to this rate, and
// every duration the engine keeps is counted in its frames or in nanoseconds
// of the steady clock.
constexpr int kEngineRate = 48000;
constexpr qint64 kNsPerSecond = 1'000'000'000;
constexpr qint64 kNsPerMs = 1'000'000;
constexpr qint64 kNsPerUs = 1'000;
constexpr qint64 kUsPerMs = 1'000;
constexpr qint64 kMsPerSecond = 1'000;

// How far the engine may fall behind before audio is lost: the mixer's ring
// holds this much, so the worker gives up on a recorder thread blocked longer.
constexpr qint64 kEngineCapacitySeconds = 4;
constexpr qint64 kEngineCapacityFrames = kEngineCapacitySeconds * kEngineRate;

constexpr qint64 framesToMs(qint64 frames)
{
    return frames * kMsPerSecond / kEngineRate;
}

constexpr qint64 framesToNs(qint64 frames)
{
    return frames * kNsPerSecond / kEngineRate;
}

constexpr qint64 nsToFrames(qint64 ns)
{
    return ns * kEngineRate / kNsPerSecond;
}

constexpr qint64 msToFrames(qint64 ms)
{
    return ms * kEngineRate / kMsPerSecond;
}

// The mixer's two inputs.
enum class Track { Microphone = 0, OtherSide = 1 };

} // namespace tb
