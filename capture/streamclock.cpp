#include "capture/streamclock.h"

#include "core/engine.h"

#include <algorithm>

namespace tb {

namespace {

// Long enough for the earliest arrival of a window to be one that waited for
// nothing, short enough to follow a clock 500 ppm off within a millisecond.
constexpr qint64 kWindowMs = 1000;
// After a pause in delivery, a stream this much later than its count says
// lost audio; less is a delay that the next arrivals will take back.
constexpr qint64 kResumeStepNs = 100'000'000;

} // namespace

StreamClock::StreamClock(int sampleRate) : rate(std::max(1, sampleRate)) {}

qint64 StreamClock::framesToNs(qint64 frames) const
{
    return frames * kNsPerSecond / rate;
}

qint64 StreamClock::stamp(qint64 arrivalNs, qint64 frames, qint64 waitingFrames, bool resumed)
{
    frames = std::max<qint64>(0, frames);
    const qint64 behind = frames + std::max<qint64>(0, waitingFrames);
    const qint64 implied = arrivalNs - framesToNs(position + behind);
    if (!started || (resumed && implied - baseNs > kResumeStepNs)) {
        started = true;
        ++runs;
        position = 0;
        baseNs = arrivalNs - framesToNs(behind);
        windowFrames = 0;
        windowExcessNs = std::numeric_limits<qint64>::max();
    } else if (implied <= baseNs) {
        baseNs = implied;
        windowExcessNs = 0;
        windowFrames += frames;
    } else {
        windowExcessNs = std::min(windowExcessNs, implied - baseNs);
        windowFrames += frames;
    }
    if (windowFrames * kMsPerSecond >= kWindowMs * rate) {
        baseNs += windowExcessNs;
        windowFrames = 0;
        windowExcessNs = std::numeric_limits<qint64>::max();
    }
    const qint64 result = baseNs + framesToNs(position);
    position += frames;
    return result;
}

} // namespace tb
