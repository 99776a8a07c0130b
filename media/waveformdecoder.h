#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QThread;

namespace tb {

// Decodes a recording's peaks for a waveform in the background: ffmpeg turns the
// first audio stream into mono floats at the engine's rate, and every bucket of
// them becomes its loudest absolute sample; a long file is decoded in parts
// side by side. A recording with peaks of its own
// beside it is not decoded: they are read instead. Only the latest request is
// reported.
class WaveformDecoder : public QObject
{
    Q_OBJECT

public:
    // Peaks never grow beyond this; a long recording's buckets are merged pairwise.
    static constexpr qsizetype kMaxPeaks = 99999;

    explicit WaveformDecoder(QObject* parent = nullptr);
    ~WaveformDecoder() override;

    // Starts on path; a decode of an earlier request is stopped and never reported.
    void decode(const QString& path);
    // Stops every decode; nothing more is reported.
    void cancel();

    // The ffmpeg arguments that decode path, from startMs on, into raw samples
    // on standard output.
    static QStringList arguments(const QString& path, qint64 startMs = 0);
    // The ffprobe arguments that print how long path plays, in seconds.
    static QStringList probeArguments(const QString& path);

signals:
    // ok is false when the file could not be decoded or held no audio; peaks
    // are then empty.
    void finished(const QString& path, const QList<float>& peaks, bool ok);

private:
    void deliver(quint64 request, const QString& path, const QList<float>& peaks, bool ok);

    QList<QThread*> threads;
    quint64 latest = 0;
};

} // namespace tb
