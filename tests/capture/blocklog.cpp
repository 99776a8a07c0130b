/*
 * Collects what a capture backend emits and answers questions about it by scanning the list in
 * arrival order. Positions in that list serve as markers: a test notes size() and later passes it
 * as `from` to see just what came afterwards, which stops working once clear() is called.
 */
#include "tests/capture/blocklog.h"

#include "core/steadyclock.h"

namespace tb::test {

BlockLog::BlockLog(CaptureBackend* backend)
{
    // With `this` as context the lambda runs in the log's thread. A block emitted from another
    // thread is queued, so its time is that of delivery by the event loop.
    connect(backend, &CaptureBackend::block, this, [this](const AudioBlock& block) {
        entries.append(Entry{block, steadyNowNs()});
    });
    connect(backend, &CaptureBackend::failed, this, [this](const QString& message) {
        if (failures.isEmpty())
            blocksAtFirstFailure = entries.size();
        failures.append(message);
    });
}

// Measures whole periods between the first and last rising crossing, so partial periods at the
// ends do not count. Crossings at 10, 58 and 106 give 2 periods in 96 samples, which is 1000 Hz at
// a rate of 48000.
double BlockLog::zeroCrossingFrequency(const QList<float>& samples, int rate)
{
    if (samples.size() < 2)
        return 0.0;
    qsizetype first = -1;
    qsizetype last = -1;
    qsizetype crossings = 0;
    for (qsizetype i = 1; i < samples.size(); ++i) {
        if (samples.at(i - 1) < 0.0f && samples.at(i) >= 0.0f) {
            if (first < 0)
                first = i;
            else
                ++crossings;
            last = i;
        }
    }
    // A single crossing leaves last equal to first, so this also prevents a division by zero.
    if (crossings == 0)
        return 0.0;
    return double(crossings) * rate / double(last - first);
}

void BlockLog::clear()
{
    entries.clear();
    failures.clear();
    blocksAtFirstFailure = -1;
}

QStringList BlockLog::keys(qsizetype from) const
{
    QStringList result;
    for (qsizetype i = from; i < entries.size(); ++i) {
        if (!result.contains(entries.at(i).block.streamKey))
            result.append(entries.at(i).block.streamKey);
    }
    return result;
}

qsizetype BlockLog::frames(const QString& key, qsizetype from) const
{
    qsizetype total = 0;
    for (qsizetype i = from; i < entries.size(); ++i) {
        if (entries.at(i).block.streamKey == key)
            total += entries.at(i).block.samples.size();
    }
    return total;
}

QList<float> BlockLog::tail(const QString& key, qsizetype count) const
{
    // Gathered from the newest sample backwards, then turned round: blocks 1 2 3 and 4 5 with a
    // count of 3 give 5 4 3, returned as 3 4 5.
    QList<float> reversed;
    for (qsizetype i = entries.size() - 1; i >= 0 && reversed.size() < count; --i) {
        const AudioBlock& block = entries.at(i).block;
        if (block.streamKey != key)
            continue;
        for (qsizetype s = block.samples.size() - 1; s >= 0 && reversed.size() < count; --s)
            reversed.append(block.samples.at(s));
    }
    return QList<float>(reversed.rbegin(), reversed.rend());
}

qsizetype BlockLog::lastIndexOf(const QString& key) const
{
    for (qsizetype i = entries.size() - 1; i >= 0; --i) {
        if (entries.at(i).block.streamKey == key)
            return i;
    }
    return -1;
}

} // namespace tb::test
