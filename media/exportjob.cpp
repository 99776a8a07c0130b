#include "media/exportjob.h"

#include "core/engine.h"
#include "core/filesync.h"
#include "media/chapters.h"
#include "media/childprocess.h"
#include "media/diagnostics.h"
#include "media/ffmpeg.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tb {

namespace {

// Large enough that the kernel copies at full speed, small enough that a
// cancel or the progress bar is never far behind.
constexpr qint64 kCopySliceBytes = 1048576;
constexpr qint64 kMaxErrorOutputBytes = 8192;
constexpr int kMessageTail = 3000;
constexpr int kKillTimeoutMs = 3000;
// The conversion takes 0..90 of the scale, the copy into the target the rest.
constexpr int kConversionShare = 90;
constexpr char kOutTimePrefix[] = "out_time_us=";
constexpr char kTemporaryTemplate[] = ".tembrel-export-XXXXXX";
constexpr char kTemporaryPattern[] = ".tembrel-export-*";

int conversionPercent(const QByteArray& value, qint64 durationMs)
{
    bool ok = false;
    const qint64 us = value.trimmed().toLongLong(&ok);
    // ffmpeg reports "N/A" and, before the first packet, negative times.
    if (!ok || us <= 0)
        return 0;
    const qint64 totalUs = durationMs * kUsPerMs;
    if (us >= totalUs)
        return kConversionShare;
    // us < totalUs here, so the product cannot overflow for any real duration.
    return int(us * kConversionShare / totalUs);
}

} // namespace

void removeStaleExports(const QString& folder)
{
    const QDir dir(folder);
    const QStringList names =
        dir.entryList({QLatin1String(kTemporaryPattern)}, QDir::Files | QDir::Hidden);
    for (const QString& name : names) {
        const QString path = dir.filePath(name);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // A job that runs holds the lock until it ends; a dead one cannot.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            QFile::remove(path);
        ::close(fd);
    }
}

ExportJob::ExportJob(QObject* parent) : QObject(parent) {}

ExportJob::~ExportJob()
{
    // Nothing may be reported from a job that is being destroyed; the half-done
    // files go with `output` and `temporary`.
    disconnect(&process, nullptr, this, nullptr);
    cancelled = true;
    stopCopier();
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(kKillTimeoutMs);
    }
}

void ExportJob::start(const Recording& recording, const QString& target, AudioFormat format,
                      const ExportOptions& options)
{
    if (running)
        return;

    const QFileInfo targetInfo(target);
    if (targetInfo.exists() &&
        targetInfo.canonicalFilePath() == QFileInfo(recording.path).canonicalFilePath()) {
        emit finished(false, tr("Нельзя заменить исходную запись экспортом"));
        return;
    }

    output = std::make_unique<QSaveFile>(target);
    // Writing straight into the target would destroy its old content on failure.
    output->setDirectWriteFallback(false);
    if (!output->open(QIODevice::WriteOnly)) {
        const QString message = output->errorString();
        output.reset();
        emit finished(false, message);
        return;
    }

    // This folder is in use now: whatever a dead export left in it goes.
    removeStaleExports(targetInfo.absolutePath());

    running = true;
    cancelled = false;
    durationMs = recording.durationMs;
    progressBuffer.clear();
    errorOutput.clear();

    const QString suffix = formatToText(format);
    const bool ready = recording.status == RecordingStatus::Ready;
    const bool sameFormat = recording.format == suffix && ready;
    if (sameFormat && options.chapters.isEmpty()) {
        temporary.reset();
        copyFile(recording.path);
        return;
    }

    if (ffmpegPath().isEmpty()) {
        complete(false, tr("FFmpeg не найден"));
        return;
    }

    temporary = std::make_unique<QTemporaryFile>(targetInfo.absolutePath() + QLatin1Char('/') +
                                                 QLatin1String(kTemporaryTemplate));
    if (!temporary->open()) {
        complete(false, temporary->errorString());
        return;
    }
    const QString intermediate = temporary->fileName();
    // The empty file only reserves the name; ffmpeg writes it. It stays open
    // and locked while the job runs, which tells a later clean-up that it is
    // not stale; the lock dies with this process.
    ::flock(temporary->handle(), LOCK_EX | LOCK_NB);

    // The job is reused: handlers of an earlier run must not fire twice.
    disconnect(&process, nullptr, this, nullptr);
    connect(&process, &QProcess::readyReadStandardError, this, &ExportJob::onStandardError);
    connect(&process, &QProcess::finished, this, &ExportJob::onProcessFinished);
    connect(&process, &QProcess::errorOccurred, this, &ExportJob::onProcessError);

    QStringList arguments = {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                             QStringLiteral("error"), QStringLiteral("-nostdin"),
                             QStringLiteral("-y")};
    // An interrupted WAV has the length fields of an empty file in its header.
    if (recording.format == QLatin1String("wav") && !ready)
        arguments += {QStringLiteral("-ignore_length"), QStringLiteral("1")};
    arguments += {QStringLiteral("-i"), fileArgument(recording.path)};
    chaptersInput.reset();
    if (!options.chapters.isEmpty() && format == AudioFormat::Opus) {
        arguments += oggChapterArguments(options.chapters, recording.durationMs);
    } else if (!options.chapters.isEmpty()) {
        chaptersInput = std::make_unique<QTemporaryFile>();
        const QByteArray metadata = chapterMetadata(options.chapters, recording.durationMs);
        if (!chaptersInput->open() || chaptersInput->write(metadata) != metadata.size() ||
            !chaptersInput->flush()) {
            complete(false, chaptersInput->errorString());
            return;
        }
        arguments += {QStringLiteral("-f"),
                      QStringLiteral("ffmetadata"),
                      QStringLiteral("-i"),
                      fileArgument(chaptersInput->fileName()),
                      QStringLiteral("-map"),
                      QStringLiteral("0:a"),
                      QStringLiteral("-map_chapters"),
                      QStringLiteral("1")};
    }
    // A finished file in the wanted format only gains its chapters: its
    // audio is not encoded a second time.
    if (sameFormat) {
        arguments += {QStringLiteral("-vn")};
    } else {
        arguments += {QStringLiteral("-vn"), QStringLiteral("-ar"), QString::number(kEngineRate),
                      QStringLiteral("-ac"), QString::number(std::max(1, options.channels))};
    }
    arguments += {QStringLiteral("-metadata"), QStringLiteral("title=") + recording.title};
    arguments += {QStringLiteral("-metadata"), creationTimeArgument(recording.started)};
    arguments += sameFormat ? copyArguments(format) : codecArguments(format, options.channels);
    arguments += {QStringLiteral("-progress"), QStringLiteral("pipe:2"), intermediate};

    process.setProcessChannelMode(QProcess::SeparateChannels);
    dieWithParent(process);
    process.start(ffmpegPath(), arguments, QIODevice::ReadWrite);
}

void ExportJob::cancel()
{
    if (!running)
        return;
    cancelled = true;
    if (process.state() != QProcess::NotRunning)
        process.kill();
}

void ExportJob::onStandardError()
{
    const QByteArray chunk = process.readAllStandardError();
    progressBuffer += chunk;
    errorOutput += chunk;
    if (errorOutput.size() > kMaxErrorOutputBytes)
        errorOutput = errorOutput.right(kMaxErrorOutputBytes);

    const QByteArray prefix(kOutTimePrefix);
    qsizetype end = 0;
    while ((end = progressBuffer.indexOf('\n')) >= 0) {
        const QByteArray line = progressBuffer.left(end);
        progressBuffer.remove(0, end + 1);
        if (durationMs > 0 && line.startsWith(prefix))
            emit progress(conversionPercent(line.mid(prefix.size()), durationMs));
    }
}

void ExportJob::onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    if (!running)
        return;
    if (cancelled) {
        complete(false, tr("Экспорт отменён"));
        return;
    }
    if (exitStatus != QProcess::NormalExit || exitCode != 0) {
        complete(false, tr("Не удалось преобразовать аудио: ") +
                            childFailure(errorOutput, kMessageTail, exitCode, exitStatus));
        return;
    }
    copyFile(temporary->fileName());
}

void ExportJob::onProcessError(QProcess::ProcessError error)
{
    if (error == QProcess::FailedToStart && running)
        complete(false, process.errorString());
}

namespace {

// Copies `size` bytes between the descriptors; in-kernel where the file
// systems allow it, by reading and writing where they do not.
bool copyBytes(int in, int out, qint64 size, const std::atomic<bool>& cancelled,
               const std::function<void(qint64)>& copiedSoFar)
{
    qint64 copied = 0;
    bool kernelCopy = true;
    std::vector<char> buffer;
    if (size == 0)
        copiedSoFar(0);
    while (copied < size && !cancelled) {
        const size_t want = size_t(std::min(kCopySliceBytes, size - copied));
        ssize_t done = -1;
        if (kernelCopy) {
            done = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
            if (done < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernelCopy = false;
                continue;
            }
        } else {
            buffer.resize(want);
            done = ::read(in, buffer.data(), want);
            for (ssize_t written = 0; done > 0 && written < done;) {
                const ssize_t n = ::write(out, buffer.data() + written, size_t(done - written));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return false;
                written += n;
            }
        }
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        copied += done;
        copiedSoFar(copied);
    }
    // Flushed here, off the window's thread, so that the commit's own flush
    // finds nothing left to write.
    return !cancelled && ::fdatasync(out) == 0;
}

} // namespace

void ExportJob::copyFile(const QString& source)
{
    copyInput = std::make_unique<QFile>(source);
    if (!copyInput->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        const QString message = copyInput->errorString();
        copyInput.reset();
        complete(false, message);
        return;
    }
    const int in = copyInput->handle();
    const int out = output->handle();
    const qint64 size = copyInput->size();
    const bool converted = temporary != nullptr;
    // The window's thread only hears of the copy: it never waits for the disk.
    copier = std::thread([this, in, out, size, converted] {
        int lastPercent = -1;
        const bool ok = copyBytes(in, out, size, cancelled, [&](qint64 copied) {
            int percent = size > 0 ? int(copied * 100 / size) : 100;
            if (converted)
                percent = percent / 10 + kConversionShare;
            if (percent != lastPercent) {
                lastPercent = percent;
                QMetaObject::invokeMethod(
                    this, [this, percent] { emit progress(percent); }, Qt::QueuedConnection);
            }
        });
        QMetaObject::invokeMethod(
            this, [this, ok] { copyFinished(ok); }, Qt::QueuedConnection);
    });
}

void ExportJob::copyFinished(bool success)
{
    stopCopier();
    copyInput.reset();
    if (cancelled) {
        complete(false, tr("Экспорт отменён"));
        return;
    }
    if (!success) {
        complete(false, tr("Ошибка копирования аудио"));
        return;
    }
    if (output->commit()) {
        // The data was flushed by the commit; the new name needs its
        // folder flushed too. A failure here cannot be undone any
        // more: the file is in place, so it is not reported.
        QString ignored;
        syncParentDirectory(output->fileName(), ignored);
        complete(true, tr("Аудио экспортировано"));
    } else {
        complete(false, output->errorString());
    }
}

void ExportJob::stopCopier()
{
    if (copier.joinable())
        copier.join();
}

void ExportJob::complete(bool success, const QString& message)
{
    output.reset();
    temporary.reset();
    chaptersInput.reset();
    running = false;
    emit progress(success ? 100 : 0);
    emit finished(success, message);
}

} // namespace tb
