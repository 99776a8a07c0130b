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
// What a window may raise the stamps by without the server's word: a clock
// 1000 ppm slow, twice the most any card is.
constexpr qint64 kDriftNs = kWindowMs * 1000;
// The server's words of this many windows: its audio lost shows in all of
// them, and a few dozen words find one that fell early in its cycle.
constexpr size_t kServerWindows = 2;
// The least of them is late by up to where in the server's cycle it fell;
// audio it lost puts it beyond this, which it hardly reaches by chance.
constexpr qint64 kServerAgreesNs = 5'000'000;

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
        windowServerStartNs = std::numeric_limits<qint64>::max();
        serverStarts.clear();
    } else if (implied <= baseNs) {
        baseNs = implied;
        windowExcessNs = 0;
        windowFrames += frames;
    } else {
        windowExcessNs = std::min(windowExcessNs, implied - baseNs);
        windowFrames += frames;
    }
    closeWindow();
    const qint64 result = baseNs + framesToNs(position);
    position += frames;
    return result;
}

void StreamClock::bound(qint64 momentNs, qint64 frames)
{
    if (!started || frames < 0)
        return;
    windowServerStartNs = std::min(windowServerStartNs, momentNs - framesToNs(frames));
}

void StreamClock::closeWindow()
{
    if (windowFrames * kMsPerSecond < kWindowMs * rate)
        return;
    // A server that has stopped answering says nothing of what came since.
    if (windowServerStartNs == std::numeric_limits<qint64>::max()) {
        serverStarts.clear();
    } else {
        serverStarts.push_back(windowServerStartNs);
        if (serverStarts.size() > kServerWindows)
            serverStarts.pop_front();
    }
    qint64 raise = windowExcessNs;
    if (raise > kDriftNs && !serverStarts.empty()) {
        const qint64 serverStart = *std::min_element(serverStarts.begin(), serverStarts.end());
        const qint64 serverRaise = serverStart - baseNs;
        raise = serverRaise > kServerAgreesNs ? std::min(raise, serverRaise) : 0;
    }
    baseNs += raise;
    windowFrames = 0;
    windowExcessNs = std::numeric_limits<qint64>::max();
    windowServerStartNs = std::numeric_limits<qint64>::max();
}

} // namespace tb
