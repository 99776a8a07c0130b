#pragma once

#include <QtGlobal>

#include <limits>

namespace tb {

// Stamps the blocks of one capture stream on the steady clock from their
// sample count. A server's latency reports are not used for this: the
// interpolated ones never step back, so a correction becomes a ramp at real
// time (a stale snapshot of a new stream's sink latency took half a second to
// unwind on a freshly started server, and pipewire-pulse's cycles wander by
// tens of milliseconds), each read as a stream that moved.
//
// Every arrival bounds the stream's start from above: the samples delivered
// so far were all captured before it. The base is the tightest such bound:
// an earlier arrival lowers it at once; a clock that runs slow against ours,
// or a lasting longer delay, raises it by what the earliest arrival of a
// whole window still exceeds it. A pause in delivery that held nothing back
// lost audio, and the stream starts anew from there.
class StreamClock
{
public:
    explicit StreamClock(int sampleRate);

    // arrivalNs: when the block was taken; frames: its length; waitingFrames:
    // what was already waiting behind it; resumed: it came after a pause in
    // delivery or a hole. Returns the stamp of the block's first sample.
    qint64 stamp(qint64 arrivalNs, qint64 frames, qint64 waitingFrames, bool resumed);

    // The frames stamped so far since the stream last started anew, and how
    // often it did: a block is known by the two.
    qint64 frames() const { return position; }
    quint64 run() const { return runs; }
    // The stamp of the frame at `frame` of the current run by what the
    // arrivals have taught since: the first stamps of a stream are the
    // loosest bounds it will ever have.
    qint64 stampOf(qint64 frame) const { return baseNs + framesToNs(frame); }

private:
    qint64 framesToNs(qint64 frames) const;

    int rate;
    bool started = false;
    quint64 runs = 0;
    qint64 position = 0;
    qint64 baseNs = 0;
    qint64 windowFrames = 0;
    qint64 windowExcessNs = std::numeric_limits<qint64>::max();
};

} // namespace tb
