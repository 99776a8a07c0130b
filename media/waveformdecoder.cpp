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

// A long file is decoded in parts side by side, one ffmpeg each: the decode
// is bound by one core per process, and a person waits for all of it.
constexpr int kMaxParts = 4;
// Shorter parts would spend more on starting ffmpeg than they save.
constexpr qint64 kMinPartMs = 30000;
// A part starts this far before its share and drops what it decoded there, so
// the codec and the resampler have settled where the part's peaks begin: the
// parts then join sample for sample as one decode would.
constexpr qint64 kPartPreRollMs = 200;
constexpr qint64 kPartPreRoll = msToFrames(kPartPreRollMs);

struct Decoded
{
    QList<float> peaks;
    bool ok = false;
    bool stopped = false;
};

// Every bucket of samples becomes its loudest; the list never grows beyond
// kMaxPeaks, its buckets merged pairwise when it would.
struct PeakList
{
    QList<float> peaks;
    qint64 bucket = kFirstBucket;
    qint32 peak = 0;
    qint64 count = 0;

    void add(const char* data, qint64 samples)
    {
        for (qint64 i = 0; i < samples; ++i) {
            const qint32 sample = qFromLittleEndian<qint16>(data + i * kSampleBytes);
            peak = std::max(peak, sample < 0 ? -sample : sample);
            if (++count == bucket) {
                peaks.append(std::min(float(peak) / kFullScale, 1.0f));
                peak = 0;
                count = 0;
                if (peaks.size() > WaveformDecoder::kMaxPeaks)
                    halve();
            }
        }
    }

    // Part of a bucket at the end still counts.
    void finish()
    {
        if (count > 0)
            peaks.append(std::min(float(peak) / kFullScale, 1.0f));
        peak = 0;
        count = 0;
    }

    void halve()
    {
        const qsizetype half = (peaks.size() + 1) / 2;
        for (qsizetype i = 0; i < half; ++i) {
            const qsizetype next = std::min(2 * i + 1, peaks.size() - 1);
            peaks[i] = std::max(peaks[2 * i], peaks[next]);
        }
        peaks.resize(half);
        bucket *= 2;
    }
};

// One ffmpeg and what it has delivered so far.
struct Part
{
    QProcess process;
    int input = -1;
    // Samples to drop at the start, then the most to keep (-1: to the end).
    qint64 skip = 0;
    qint64 wanted = -1;
    qint64 kept = 0;
    bool started = false;
    // Cut off on purpose once it had given its share: its exit is not a failure.
    bool cut = false;
    std::vector<char> buffer = std::vector<char>(size_t(kReadChunk + kSampleBytes));
    qint64 pending = 0;
    PeakList list;
};

bool startChild(QProcess& process, const QString& program, const QStringList& arguments, int& input)
{
    int pipeFds[2] = {-1, -1};
    if (program.isEmpty() || ::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    // A deep pipe lets ffmpeg run ahead instead of waiting for every 64 KiB
    // to be read; the default size only costs speed if this fails.
    ::fcntl(pipeFds[1], F_SETPIPE_SZ, int(kReadChunk));
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setInputChannelMode(QProcess::ManagedInputChannel);
    // Started from the decoder thread, which lives until the process ends.
    dieWithParentWritingTo(process, pipeFds[1]);
    process.start(program, arguments);
    const bool started = process.waitForStarted(kStartTimeoutMs);
    // Only the child writes: the end of its output is the end of the pipe.
    ::close(pipeFds[1]);
    input = pipeFds[0];
    return started;
}

// Reads what the part's pipe holds; false at its end.
bool readPart(Part& part)
{
    const ssize_t got = ::read(part.input, part.buffer.data() + part.pending, size_t(kReadChunk));
    if (got < 0)
        return errno == EINTR;
    if (got == 0)
        return false;
    const qint64 total = part.pending + got;
    qint64 samples = total / kSampleBytes;
    const char* data = part.buffer.data();
    const qint64 dropped = std::min(samples, part.skip);
    part.skip -= dropped;
    qint64 useful = samples - dropped;
    if (part.wanted >= 0)
        useful = std::min(useful, part.wanted - part.kept);
    part.list.add(data + dropped * kSampleBytes, useful);
    part.kept += useful;
    part.pending = total - samples * kSampleBytes;
    std::copy_n(part.buffer.data() + samples * kSampleBytes, part.pending, part.buffer.data());
    if (part.wanted >= 0 && part.kept >= part.wanted) {
        part.cut = true;
        return false;
    }
    return true;
}

void closePart(Part& part)
{
    if (part.input < 0)
        return;
    ::close(part.input);
    part.input = -1;
    if (part.cut)
        part.process.kill();
}

// How long the file plays by its header, in frames; 0 when unknown. Only a
// plan for splitting: the last part always reads to the real end.
qint64 probedFrames(const QByteArray& output)
{
    bool ok = false;
    const double seconds = output.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds <= 0)
        return 0;
    return qint64(seconds * kEngineRate);
}

// Splits the rest of the file among parts that start now, beside the first,
// which runs from the start. False when the file is too short for it or the
// first part has already passed its share.
bool split(std::vector<std::unique_ptr<Part>>& parts, const QString& path, qint64 frames)
{
    const qint64 ideal = std::clamp(QThread::idealThreadCount(), 1, kMaxParts);
    const qint64 count = std::min(ideal, frames / msToFrames(kMinPartMs));
    if (count < 2)
        return false;
    // Buckets that fit the whole list from the start, so no part merges its
    // own and every share is whole buckets.
    qint64 bucket = kFirstBucket;
    while ((frames + bucket - 1) / bucket > WaveformDecoder::kMaxPeaks)
        bucket *= 2;
    const qint64 share = (frames / count + bucket - 1) / bucket * bucket;
    Part& first = *parts.front();
    if (first.kept >= share)
        return false;
    first.wanted = share;
    const QString program = ffmpegPath();
    for (qint64 index = 1; index < count; ++index) {
        auto part = std::make_unique<Part>();
        const qint64 begin = index * share;
        part->skip = kPartPreRoll;
        part->wanted = index + 1 < count ? share : -1;
        part->list.bucket = bucket;
        part->started = startChild(
            part->process, program,
            WaveformDecoder::arguments(path, framesToMs(begin - kPartPreRoll)), part->input);
        parts.push_back(std::move(part));
    }
    return true;
}

// Runs on a decoder thread: touches nothing but its own processes and peak lists.
Decoded decodePeaks(const QString& path)
{
    Decoded result;
    QThread* const self = QThread::currentThread();

    std::vector<std::unique_ptr<Part>> parts;
    parts.push_back(std::make_unique<Part>());
    parts.front()->started = startChild(parts.front()->process, ffmpegPath(),
                                        WaveformDecoder::arguments(path), parts.front()->input);

    // The duration is asked for while the first part already decodes, so a
    // short file waits for nothing; with one core there is nothing to split.
    QProcess probe;
    int probeInput = -1;
    QByteArray probed;
    if (parts.front()->started && QThread::idealThreadCount() > 1 &&
        !startChild(probe, ffprobePath(), WaveformDecoder::probeArguments(path), probeInput) &&
        probeInput >= 0) {
        ::close(probeInput);
        probeInput = -1;
    }

    bool failed = !parts.front()->started;
    while (!failed && !self->isInterruptionRequested()) {
        std::vector<pollfd> ready;
        std::vector<Part*> owners;
        for (const auto& part : parts) {
            if (part->input >= 0) {
                ready.push_back({part->input, POLLIN, 0});
                owners.push_back(part.get());
            }
        }
        if (ready.empty())
            break;
        if (probeInput >= 0) {
            ready.push_back({probeInput, POLLIN, 0});
            owners.push_back(nullptr);
        }
        const int polled = ::poll(ready.data(), nfds_t(ready.size()), kOutputWaitMs);
        if (polled < 0 && errno != EINTR)
            failed = true;
        if (polled <= 0)
            continue;
        for (size_t i = 0; i < ready.size(); ++i) {
            if (ready[i].revents == 0)
                continue;
            if (!owners[i]) {
                char chunk[256];
                const ssize_t got = ::read(probeInput, chunk, sizeof chunk);
                if (got > 0 || (got < 0 && errno == EINTR)) {
                    probed.append(chunk, std::max<ssize_t>(got, 0));
                    continue;
                }
                ::close(probeInput);
                probeInput = -1;
                probe.waitForFinished(kKillTimeoutMs);
                split(parts, path, probedFrames(probed));
                continue;
            }
            if (!readPart(*owners[i]))
                closePart(*owners[i]);
        }
    }
    if (probeInput >= 0)
        ::close(probeInput);
    for (const auto& part : parts) {
        if (part->input >= 0) {
            ::close(part->input);
            part->input = -1;
        }
    }

    const bool stopped = self->isInterruptionRequested();
    for (const auto& part : parts) {
        if (!part->started)
            continue;
        if (stopped || failed)
            part->process.kill();
        part->process.waitForFinished(stopped || failed ? kKillTimeoutMs : -1);
    }
    if (probe.state() != QProcess::NotRunning) {
        probe.kill();
        probe.waitForFinished(kKillTimeoutMs);
    }
    if (stopped) {
        result.stopped = true;
        return result;
    }

    bool ok = !failed;
    qint64 bucket = kFirstBucket;
    for (const auto& part : parts) {
        ok = ok && part->started &&
             (part->cut || (part->process.exitStatus() == QProcess::NormalExit &&
                            part->process.exitCode() == 0));
        bucket = std::max(bucket, part->list.bucket);
    }
    if (!ok)
        return result;
    // A part that found more than its plan merged its buckets: the others
    // follow it, then the whole list is kept within bounds.
    PeakList all;
    all.bucket = bucket;
    for (const auto& part : parts) {
        part->list.finish();
        while (part->list.bucket < bucket)
            part->list.halve();
        all.peaks += part->list.peaks;
    }
    while (all.peaks.size() > WaveformDecoder::kMaxPeaks)
        all.halve();
    result.peaks = std::move(all.peaks);
    result.ok = !result.peaks.isEmpty();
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

QStringList WaveformDecoder::arguments(const QString& path, qint64 startMs)
{
    // Mixed down and resampled in floats, so that a stereo file keeps the
    // level of the average of its channels; only then made 16-bit. A pipe
    // cannot seek, so ffmpeg would write every decoded packet (20 ms of Opus)
    // on its own: it writes its full output buffer, as to a file.
    QStringList start;
    if (startMs > 0) {
        start = {QStringLiteral("-ss"), QStringLiteral("%1.%2")
                                            .arg(startMs / kMsPerSecond)
                                            .arg(startMs % kMsPerSecond, 3, 10, QLatin1Char('0'))};
    }
    return QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                       QStringLiteral("error"), QStringLiteral("-nostdin")} +
           start +
           QStringList{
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

QStringList WaveformDecoder::probeArguments(const QString& path)
{
    return {QStringLiteral("-hide_banner"),
            QStringLiteral("-loglevel"),
            QStringLiteral("error"),
            QStringLiteral("-show_entries"),
            QStringLiteral("format=duration"),
            QStringLiteral("-of"),
            QStringLiteral("default=noprint_wrappers=1:nokey=1"),
            fileArgument(path)};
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
