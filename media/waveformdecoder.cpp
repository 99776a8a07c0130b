#include "media/waveformdecoder.h"

#include "core/engine.h"
#include "media/ffmpeg.h"

#include <QMetaObject>
#include <QProcess>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tb {

namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr int kOutputWaitMs = 100;
constexpr int kKillTimeoutMs = 3000;
constexpr qint64 kReadChunk = 65536;
constexpr int kSampleBytes = 4;
// Fine enough for a short call, and merged pairwise for a long one.
constexpr qint64 kFirstBucketMs = 10;
constexpr qint64 kFirstBucket = msToFrames(kFirstBucketMs);

struct Decoded
{
    QList<float> peaks;
    bool ok = false;
    bool stopped = false;
};

void halve(QList<float>& peaks)
{
    const qsizetype half = peaks.size() / 2;
    for (qsizetype i = 0; i < half; ++i)
        peaks[i] = std::max(peaks[2 * i], peaks[2 * i + 1]);
    peaks.resize(half);
}

// Runs on a decoder thread: touches nothing but its own process and peak list.
Decoded decodePeaks(const QString& path)
{
    Decoded result;
    QThread* const self = QThread::currentThread();

    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setInputChannelMode(QProcess::ManagedInputChannel);
    bool started = false;
    const QString program = ffmpegPath();
    if (!program.isEmpty()) {
        process.start(program, WaveformDecoder::arguments(path));
        started = process.waitForStarted(kStartTimeoutMs);
    }

    QList<float>& peaks = result.peaks;
    peaks.reserve(WaveformDecoder::kMaxPeaks + 1);
    float peak = 0;
    qint64 count = 0;
    qint64 bucket = kFirstBucket;
    // Room for a partial sample left over from the previous read.
    std::vector<char> buffer(kReadChunk + kSampleBytes);
    qint64 pending = 0;

    while (started) {
        if (self->isInterruptionRequested())
            break;
        if (process.bytesAvailable() == 0) {
            process.waitForReadyRead(kOutputWaitMs);
            if (process.bytesAvailable() == 0 && process.state() == QProcess::NotRunning)
                break;
        }
        const qint64 got = process.read(buffer.data() + pending, kReadChunk);
        if (got > 0) {
            const qint64 total = pending + got;
            const qint64 samples = total / kSampleBytes;
            const char* data = buffer.data();
            for (qint64 i = 0; i < samples; ++i) {
                const float sample = qFromLittleEndian<float>(data + i * kSampleBytes);
                if (std::isfinite(sample))
                    peak = std::max(peak, std::fabs(sample));
                if (++count == bucket) {
                    peaks.append(std::min(peak, 1.0f));
                    peak = 0;
                    count = 0;
                    if (peaks.size() > WaveformDecoder::kMaxPeaks) {
                        halve(peaks);
                        bucket *= 2;
                    }
                }
            }
            pending = total - samples * kSampleBytes;
            std::copy_n(buffer.data() + samples * kSampleBytes, pending, buffer.data());
        }
        process.readAllStandardError();
    }

    if (self->isInterruptionRequested()) {
        process.kill();
        process.waitForFinished(kKillTimeoutMs);
        result.stopped = true;
        return result;
    }

    if (count > 0)
        peaks.append(std::min(peak, 1.0f));
    result.ok = started && process.exitStatus() == QProcess::NormalExit &&
                process.exitCode() == 0 && !peaks.isEmpty();
    if (!result.ok)
        peaks.clear();
    return result;
}

} // namespace

WaveformDecoder::WaveformDecoder(QObject* parent) : QObject(parent) {}

WaveformDecoder::~WaveformDecoder()
{
    // The threads are our children: none may still run when QObject deletes them.
    cancel();
    for (QThread* thread : std::as_const(threads))
        thread->wait();
}

QStringList WaveformDecoder::arguments(const QString& path)
{
    return {
        QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
        QStringLiteral("-nostdin"),     QStringLiteral("-i"),        fileArgument(path),
        QStringLiteral("-map"),         QStringLiteral("0:a:0"),     QStringLiteral("-vn"),
        QStringLiteral("-ac"),          QStringLiteral("1"),         QStringLiteral("-ar"),
        QString::number(kEngineRate),   QStringLiteral("-c:a"),      QStringLiteral("pcm_f32le"),
        QStringLiteral("-f"),           QStringLiteral("f32le"),     QStringLiteral("pipe:1")};
}

void WaveformDecoder::cancel()
{
    ++latest;
    for (QThread* thread : std::as_const(threads))
        thread->requestInterruption();
}

void WaveformDecoder::decode(const QString& path)
{
    cancel();
    const quint64 request = latest;
    // The decoder outlives every thread (the destructor waits), so the pointer stays valid.
    QThread* thread = QThread::create([this, path, request] {
        Decoded result = decodePeaks(path);
        if (result.stopped)
            return;
        QMetaObject::invokeMethod(
            this,
            [this, request, path, peaks = std::move(result.peaks), ok = result.ok] {
                deliver(request, path, peaks, ok);
            },
            Qt::QueuedConnection);
    });
    thread->setParent(this);
    threads.append(thread);
    connect(thread, &QThread::finished, this, [this, thread] {
        threads.removeOne(thread);
        thread->deleteLater();
    });
    thread->start();
}

void WaveformDecoder::deliver(quint64 request, const QString& path, const QList<float>& peaks,
                              bool ok)
{
    // A file that is no longer wanted may finish after the one that replaced it.
    if (request != latest)
        return;
    emit finished(path, peaks, ok);
}

} // namespace tb
