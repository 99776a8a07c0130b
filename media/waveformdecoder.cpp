#include "media/waveformdecoder.h"

#include "core/engine.h"
#include "media/childprocess.h"
#include "media/ffmpeg.h"
#include "media/peaksfile.h"

#include <QMetaObject>
#include <QProcess>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tb {

namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr int kOutputWaitMs = 100;
constexpr int kKillTimeoutMs = 3000;
// Large reads: the pipe is drained in few wake-ups.
constexpr qint64 kReadChunk = 1 << 20;
// 16-bit samples: half the bytes of floats through the pipe, and more than
// enough resolution for a picture of the loudness.
constexpr int kSampleBytes = 2;
constexpr float kFullScale = 32768.0f;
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

    int pipeFds[2] = {-1, -1};
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return result;
    // A deep pipe lets ffmpeg run ahead instead of waiting for every 64 KiB
    // to be read; the default size only costs speed if this fails.
    ::fcntl(pipeFds[1], F_SETPIPE_SZ, int(kReadChunk));
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setInputChannelMode(QProcess::ManagedInputChannel);
    // Started from the decoder thread, which lives until the process ends.
    dieWithParentWritingTo(process, pipeFds[1]);
    bool started = false;
    const QString program = ffmpegPath();
    if (!program.isEmpty()) {
        process.start(program, WaveformDecoder::arguments(path));
        started = process.waitForStarted(kStartTimeoutMs);
    }
    // Only the child writes: the end of its output is the end of the pipe.
    ::close(pipeFds[1]);
    const int input = pipeFds[0];

    QList<float>& peaks = result.peaks;
    peaks.reserve(WaveformDecoder::kMaxPeaks + 1);
    qint32 peak = 0;
    qint64 count = 0;
    qint64 bucket = kFirstBucket;
    // Room for a partial sample left over from the previous read.
    std::vector<char> buffer(size_t(kReadChunk + kSampleBytes));
    qint64 pending = 0;

    while (started) {
        if (self->isInterruptionRequested())
            break;
        pollfd ready{input, POLLIN, 0};
        const int polled = ::poll(&ready, 1, kOutputWaitMs);
        if (polled < 0 && errno != EINTR)
            break;
        if (polled <= 0)
            continue;
        const ssize_t got = ::read(input, buffer.data() + pending, size_t(kReadChunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        const qint64 total = pending + got;
        const qint64 samples = total / kSampleBytes;
        const char* data = buffer.data();
        for (qint64 i = 0; i < samples; ++i) {
            const qint32 sample = qFromLittleEndian<qint16>(data + i * kSampleBytes);
            peak = std::max(peak, sample < 0 ? -sample : sample);
            if (++count == bucket) {
                peaks.append(std::min(float(peak) / kFullScale, 1.0f));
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
    ::close(input);
    if (started && !self->isInterruptionRequested())
        process.waitForFinished(-1);

    if (self->isInterruptionRequested()) {
        process.kill();
        process.waitForFinished(kKillTimeoutMs);
        result.stopped = true;
        return result;
    }

    if (count > 0)
        peaks.append(std::min(float(peak) / kFullScale, 1.0f));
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
    // Mixed down and resampled in floats, so that a stereo file keeps the
    // level of the average of its channels; only then made 16-bit. A pipe
    // cannot seek, so ffmpeg would write every decoded packet (20 ms of Opus)
    // on its own: it writes its full output buffer, as to a file.
    return {QStringLiteral("-hide_banner"),
            QStringLiteral("-loglevel"),
            QStringLiteral("error"),
            QStringLiteral("-nostdin"),
            QStringLiteral("-i"),
            fileArgument(path),
            QStringLiteral("-map"),
            QStringLiteral("0:a:0"),
            QStringLiteral("-vn"),
            QStringLiteral("-af"),
            QStringLiteral("aformat=sample_fmts=flt:sample_rates=%1:channel_layouts=mono")
                .arg(kEngineRate),
            QStringLiteral("-c:a"),
            QStringLiteral("pcm_s16le"),
            QStringLiteral("-flush_packets"),
            QStringLiteral("0"),
            QStringLiteral("-f"),
            QStringLiteral("s16le"),
            QStringLiteral("pipe:1")};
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
        Decoded result;
        // The recorder's own calls carry their peaks: reading them is far
        // quicker than decoding, and a file without them is decoded.
        const QString sidecar = PeaksFile::sidecarFor(path);
        QString ignored;
        if (!sidecar.isEmpty() && PeaksFile::read(sidecar, result.peaks, kMaxPeaks, ignored))
            result.ok = true;
        else
            result = decodePeaks(path);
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
