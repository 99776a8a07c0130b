#include "media/encoder.h"

#include "core/engine.h"
#include "core/filesync.h"
#include "media/childprocess.h"
#include "media/diagnostics.h"
#include "media/ffmpeg.h"

#include <QFile>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <unistd.h>

namespace tb {

namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr int kKillTimeoutMs = 3000;
// Ten seconds of audio may wait for the child; beyond that it is not keeping up
// and the recording must not silently grow memory.
constexpr qint64 kMaxPendingSeconds = 10;
constexpr qint64 kMaxPendingBytes = kMaxPendingSeconds * kEngineRate * qint64(sizeof(float));
constexpr int kDiagnosticsTail = 4000;
// Half the promised second, so that a late timer still keeps the promise.
constexpr int kSyncIntervalMs = 500;

} // namespace

// Our own descriptor of the file ffmpeg writes. Shared with the pool task
// that flushes it, so it stays open until the last flush has returned.
struct PartSync
{
    int fd = -1;
    std::atomic<bool> busy{false};

    PartSync() = default;
    PartSync(const PartSync&) = delete;
    PartSync& operator=(const PartSync&) = delete;
    ~PartSync()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

Encoder::Encoder(std::chrono::milliseconds finishTimeout, QObject* parent)
    : QObject(parent), finishTimeoutMs(int(finishTimeout.count()))
{
    syncTimer.setTimerType(Qt::PreciseTimer);
    syncTimer.setInterval(kSyncIntervalMs);
    connect(&syncTimer, &QTimer::timeout, this, &Encoder::syncPart);
}

Encoder::~Encoder()
{
    // Killed here rather than by the process object's destructor, which would
    // report the end to a handler of an encoder that is half destroyed.
    stopping = true;
    process.disconnect(this);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(kKillTimeoutMs);
    }
}

bool Encoder::start(const QString& path, AudioFormat format, const QDateTime& startedAt,
                    QString& error, int channelCount)
{
    stopping = false;
    channels = std::max(1, channelCount);
    if (ffmpegPath().isEmpty()) {
        error = tr("Не найден поставляемый с приложением FFmpeg");
        return false;
    }

    QStringList arguments = {
        QStringLiteral("-hide_banner"),
        QStringLiteral("-loglevel"),
        QStringLiteral("error"),
        QStringLiteral("-nostdin"),
        // Never overwrite: an existing file at the path is somebody's recording.
        QStringLiteral("-n"),
        QStringLiteral("-f"),
        QStringLiteral("f32le"),
        // Without these ffmpeg would buffer input for analysis before writing anything.
        QStringLiteral("-probesize"),
        QStringLiteral("32"),
        QStringLiteral("-analyzeduration"),
        QStringLiteral("1"),
        QStringLiteral("-ar"),
        QString::number(kEngineRate),
        QStringLiteral("-ac"),
        QString::number(channels),
        QStringLiteral("-i"),
        QStringLiteral("pipe:0"),
        QStringLiteral("-metadata"),
        creationTimeArgument(startedAt),
    };
    arguments += codecArguments(format, channels);
    arguments += {QStringLiteral("-flush_packets"), QStringLiteral("1"), fileArgument(path)};

    process.setProcessChannelMode(QProcess::SeparateChannels);
    dieWithParent(process);
    connect(&process, &QProcess::finished, this, &Encoder::onProcessFinished, Qt::UniqueConnection);
    process.start(ffmpegPath(), arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(kStartTimeoutMs)) {
        error = process.errorString();
        return false;
    }
    partPath = path;
    partSync = std::make_shared<PartSync>();
    syncTimer.start();
    return true;
}

bool Encoder::write(const QList<float>& samples, QString& error)
{
    if (process.state() != QProcess::Running) {
        error = tr("Кодировщик не работает: ") + childFailure(process.readAllStandardError(),
                                                              kDiagnosticsTail, process.exitCode(),
                                                              process.exitStatus());
        return false;
    }
    if (process.bytesToWrite() > kMaxPendingBytes * channels) {
        error = tr("Кодировщик не успевает сохранять аудио");
        return false;
    }
    if (samples.isEmpty())
        return true;

    static_assert(sizeof(float) == 4, "ffmpeg is told the input is 32-bit float");
    const qint64 size = qint64(samples.size()) * qint64(sizeof(float));
    // Only appends to the process buffer; the event loop feeds the child.
    const qint64 written = process.write(reinterpret_cast<const char*>(samples.constData()), size);
    if (written != size) {
        error = process.errorString();
        return false;
    }
    return true;
}

bool Encoder::finish(QString& error)
{
    stopping = true;
    syncTimer.stop();
    process.closeWriteChannel();
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(finishTimeoutMs)) {
        process.kill();
        process.waitForFinished(kKillTimeoutMs);
        error = tr("Превышено время завершения кодирования");
        return false;
    }
    const bool clean = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!clean) {
        error = childFailure(process.readAllStandardError(), kDiagnosticsTail, process.exitCode(),
                             process.exitStatus());
        return false;
    }
    error = unreadDiagnostics();
    // The whole file, the last pages and a rewritten header included, is on
    // the disk before anybody renames it.
    QString syncError;
    if (QFile::exists(partPath) && !syncFile(partPath, syncError)) {
        error = tr("Не удалось сохранить запись на диск: ") + syncError;
        return false;
    }
    return true;
}

void Encoder::abort()
{
    stopping = true;
    syncTimer.stop();
    process.kill();
    process.waitForFinished(kKillTimeoutMs);
}

void Encoder::onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    syncTimer.stop();
    if (stopping)
        return;
    emit failed(
        tr("Кодировщик остановился (%1): %2")
            .arg(QString::number(exitCode), childFailure(process.readAllStandardError(),
                                                         kDiagnosticsTail, exitCode, exitStatus)));
}

QString Encoder::unreadDiagnostics()
{
    return diagnosticTail(process.readAllStandardError(), kDiagnosticsTail);
}

void Encoder::syncPart()
{
    if (!partSync || partSync->busy)
        return;
    if (partSync->fd < 0) {
        // ffmpeg creates the file once it has opened its output.
        partSync->fd = ::open(QFile::encodeName(partPath).constData(), O_RDONLY | O_CLOEXEC);
        if (partSync->fd < 0)
            return;
    }
    partSync->busy = true;
    QThreadPool::globalInstance()->start([sync = partSync] {
        ::fdatasync(sync->fd);
        sync->busy = false;
    });
}

} // namespace tb
