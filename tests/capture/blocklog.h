#pragma once

#include "capture/capturebackend.h"
#include "core/audioblock.h"
#include "core/engine.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace tb::test {

// Everything a backend emitted, with the steady-clock time each block and
// failure arrived, so tests can reason about order, gaps and content.
class BlockLog : public QObject
{
    Q_OBJECT

public:
    struct Entry
    {
        AudioBlock block;
        qint64 arrivalNs = 0;
    };

    explicit BlockLog(CaptureBackend* backend);

    // Frequency from the count of rising zero crossings.
    static double zeroCrossingFrequency(const QList<float>& samples, int rate = kEngineRate);

    void clear();
    qsizetype size() const { return entries.size(); }
    const Entry& at(qsizetype i) const { return entries.at(i); }
    // Stream keys in order of first appearance, counted from entry `from`.
    QStringList keys(qsizetype from = 0) const;
    qsizetype frames(const QString& key, qsizetype from = 0) const;
    // The last `count` samples of one stream (fewer when it has less).
    QList<float> tail(const QString& key, qsizetype count) const;
    qsizetype lastIndexOf(const QString& key) const;

    QStringList failures;
    // Number of blocks that had arrived when the first failure did.
    qsizetype blocksAtFirstFailure = -1;

private:
    QList<Entry> entries;
};

} // namespace tb::test
