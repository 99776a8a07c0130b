#pragma once

#include <QFile>
#include <QList>
#include <QString>

namespace tb {

// A recording's peaks kept beside it, so that its waveform needs no decoding:
// the loudest absolute sample of every bucket of the recorder's own samples,
// as little-endian floats. Written live like the ".part" it belongs to; a
// crash loses at most what was not yet flushed, and what is there stays readable.
class PeaksFile
{
public:
    // The decoder's first bucket: 10 ms at the engine's rate.
    static constexpr qint64 kBucketFrames = 480;
    static constexpr char kSuffix[] = ".peaks";

    PeaksFile() = default;
    ~PeaksFile();
    PeaksFile(const PeaksFile&) = delete;
    PeaksFile& operator=(const PeaksFile&) = delete;

    // Starts an empty sidecar at path, replacing any earlier one.
    bool open(const QString& path, QString& error);
    // Adds mono samples; complete buckets are written as they fill.
    bool append(const QList<float>& samples, QString& error);
    // Hands what was written to the file system, so that a crash keeps it.
    void flush();
    // Writes the last partial bucket and closes the file.
    bool close(QString& error);
    QString path() const { return file.fileName(); }
    bool isOpen() const { return file.isOpen(); }

    // The sidecar's name for an audio file.
    static QString pathFor(const QString& audioPath);
    // An existing, non-empty sidecar for audioPath: its own, or for a file
    // recovered from a ".part", the part's; empty when there is none.
    static QString sidecarFor(const QString& audioPath);
    // The peaks in path, merged pairwise as the decoder merges a long
    // recording's buckets, so both give the same picture. False when the
    // file cannot be read or holds no peak.
    static bool read(const QString& path, QList<float>& peaks, qsizetype maxPeaks, QString& error);

private:
    bool writePeak(QString& error);

    QFile file;
    float peak = 0.0f;
    qint64 count = 0;
};

} // namespace tb
