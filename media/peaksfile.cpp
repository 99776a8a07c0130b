/*
 * Folds a stream of samples into a headerless list of loudness peaks on disk and reads such a list
 * back, shortened for drawing. A writer goes through open(), any number of append() calls and
 * close(); peak and count carry the unfinished bucket from one append() to the next. That bucket
 * reaches the file only through close(), as the destructor just flushes. Position alone gives a
 * peak its time. The static functions share none of this state, and WaveformDecoder tries them
 * before it decodes.
 */
#include "media/peaksfile.h"

#include "core/recording.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace tb {

namespace {

constexpr qsizetype kPeakBytes = qsizetype(sizeof(float));

QString writeFailed(const QFile& file)
{
    return QCoreApplication::translate("tb::PeaksFile", "Не удалось записать файл пиков: %1")
        .arg(file.errorString());
}

} // namespace

PeaksFile::~PeaksFile()
{
    // Whatever the caller did, the buckets written so far stay readable.
    if (file.isOpen())
        file.flush();
}

bool PeaksFile::open(const QString& path, QString& error)
{
    // Reopening drops the earlier file's unfinished bucket, and the reset below keeps it out of
    // the new file's first peak.
    if (file.isOpen())
        file.close();
    peak = 0.0f;
    count = 0;
    file.setFileName(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        error = QCoreApplication::translate("tb::PeaksFile", "Не удалось создать файл пиков: %1")
                    .arg(file.errorString());
        return false;
    }
    return true;
}

bool PeaksFile::writePeak(QString& error)
{
    char bytes[kPeakBytes];
    qToLittleEndian(std::min(peak, 1.0f), bytes);
    // Reset before the write, so the next bucket starts empty even when this one fails.
    peak = 0.0f;
    count = 0;
    if (file.write(bytes, kPeakBytes) != kPeakBytes) {
        error = writeFailed(file);
        return false;
    }
    return true;
}

bool PeaksFile::append(const QList<float>& samples, QString& error)
{
    // Without an open file the samples are ignored and this counts as success, so a caller need
    // not check isOpen().
    if (!file.isOpen())
        return true;
    for (const float sample : samples) {
        // With the running peak as first argument, a NaN sample compares false and is passed over.
        peak = std::max(peak, std::fabs(sample));
        if (++count == kBucketFrames && !writePeak(error))
            return false;
    }
    return true;
}

void PeaksFile::flush()
{
    if (file.isOpen())
        file.flush();
}

bool PeaksFile::close(QString& error)
{
    if (!file.isOpen())
        return true;
    // 1000 samples give two full buckets of 480 and leave 40, which become a third, shorter one
    // here.
    bool ok = count == 0 || writePeak(error);
    // Flushed even after a failed write, but the first error is the one reported.
    if (!file.flush() && ok) {
        error = writeFailed(file);
        ok = false;
    }
    file.close();
    return ok;
}

QString PeaksFile::pathFor(const QString& audioPath)
{
    return audioPath + QLatin1String(kSuffix);
}

QString PeaksFile::sidecarFor(const QString& audioPath)
{
    QStringList candidates{pathFor(audioPath)};
    if (!audioPath.endsWith(QLatin1String(kPartSuffix)))
        candidates << pathFor(audioPath + QLatin1String(kPartSuffix));
    for (const QString& candidate : std::as_const(candidates)) {
        const QFileInfo info(candidate);
        // A file shorter than one peak is skipped, so the next candidate gets its turn.
        if (info.isFile() && info.size() >= kPeakBytes)
            return candidate;
    }
    return {};
}

bool PeaksFile::read(const QString& path, QList<float>& peaks, qsizetype maxPeaks, QString& error)
{
    peaks.clear();
    QFile input(path);
    if (!input.open(QIODevice::ReadOnly)) {
        error = input.errorString();
        return false;
    }
    const QByteArray bytes = input.readAll();
    // A crash may cut the last peak short: only whole ones count.
    const qsizetype stored = bytes.size() / kPeakBytes;
    if (stored == 0) {
        error = QCoreApplication::translate("tb::PeaksFile", "Файл пиков пуст");
        return false;
    }

    // The decoder's rule: once there are more than maxPeaks, every pair is
    // merged and each later peak covers twice as many buckets.
    peaks.reserve(std::min(stored, maxPeaks + 1));
    // How many stored peaks go into one entry: 1 until the first merge, then 2, 4 and so on.
    qsizetype span = 1;
    qsizetype gathered = 0;
    float merged = 0.0f;
    const char* data = bytes.constData();
    for (qsizetype i = 0; i < stored; ++i) {
        merged = std::max(merged, qFromLittleEndian<float>(data + i * kPeakBytes));
        if (++gathered < span)
            continue;
        peaks.append(merged);
        merged = 0.0f;
        gathered = 0;
        if (peaks.size() > maxPeaks) {
            const qsizetype half = peaks.size() / 2;
            for (qsizetype j = 0; j < half; ++j)
                peaks[j] = std::max(peaks[2 * j], peaks[2 * j + 1]);
            peaks.resize(half);
            span *= 2;
        }
    }
    // Stored peaks too few to fill a span still count: with a span of 4, a remaining 3 give one
    // last entry.
    if (gathered > 0)
        peaks.append(merged);
    return true;
}

} // namespace tb
