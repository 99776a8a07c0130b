#include "media/exportjob.h"

#include "core/engine.h"
#include "media/ffmpeg.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <memory>

namespace tb {

namespace {

constexpr qint64 kCopySliceBytes = 1048576;
constexpr qint64 kMaxErrorOutputBytes = 8192;
constexpr int kMessageTail = 3000;
constexpr int kKillTimeoutMs = 3000;
// The conversion takes 0..90 of the scale, the copy into the target the rest.
constexpr int kConversionShare = 90;
constexpr char kOutTimePrefix[] = "out_time_us=";
constexpr char kTemporaryTemplate[] = ".tembrel-export-XXXXXX";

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

ExportJob::ExportJob(QObject* parent) : QObject(parent) {}

ExportJob::~ExportJob()
{
    // Nothing may be reported from a job that is being destroyed; the half-done
    // files go with `output` and `temporary`.
    disconnect(&process, nullptr, this, nullptr);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(kKillTimeoutMs);
    }
}

void ExportJob::start(const Recording& recording, const QString& target, AudioFormat format)
{
    if (running)
        return;

    const QFileInfo targetInfo(target);
    if (targetInfo.exists() &&
        targetInfo.canonicalFilePath() == QFileInfo(recording.path).canonicalFilePath()) {
        emit finished(false, QStringLiteral("Нельзя заменить исходную запись экспортом"));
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

    running = true;
    cancelled = false;
    durationMs = recording.durationMs;
    progressBuffer.clear();
    errorOutput.clear();

    const QString suffix = formatToText(format);
    const bool ready = recording.status == RecordingStatus::Ready;
    if (recording.format == suffix && ready) {
        temporary.reset();
        copyFile(recording.path);
        return;
    }

    if (ffmpegPath().isEmpty()) {
        complete(false, QStringLiteral("FFmpeg не найден"));
        return;
    }

    temporary = std::make_unique<QTemporaryFile>(targetInfo.absolutePath() + QLatin1Char('/') +
                                                 QLatin1String(kTemporaryTemplate));
    if (!temporary->open()) {
        complete(false, temporary->errorString());
        return;
    }
    const QString intermediate = temporary->fileName();
    // The empty file only reserves the name; ffmpeg writes it.
    temporary->close();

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
    arguments += {QStringLiteral("-vn"), QStringLiteral("-ar"), QString::number(kEngineRate),
                  QStringLiteral("-ac"), QStringLiteral("1")};
    arguments += {QStringLiteral("-metadata"), QStringLiteral("title=") + recording.title};
    arguments += {QStringLiteral("-metadata"), creationTimeArgument(recording.started)};
    arguments += codecArguments(format);
    arguments += {QStringLiteral("-progress"), QStringLiteral("pipe:2"), intermediate};

    process.setProcessChannelMode(QProcess::SeparateChannels);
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
        complete(false, QStringLiteral("Экспорт отменён"));
        return;
    }
    if (exitStatus != QProcess::NormalExit || exitCode != 0) {
        QString text = QString::fromUtf8(errorOutput);
        if (text.size() > kMessageTail)
            text = text.right(kMessageTail);
        complete(false, QStringLiteral("Не удалось преобразовать аудио: ") + text);
        return;
    }
    copyFile(temporary->fileName());
}

void ExportJob::onProcessError(QProcess::ProcessError error)
{
    if (error == QProcess::FailedToStart && running)
        complete(false, process.errorString());
}

void ExportJob::copyFile(const QString& source)
{
    // Shared with the timer's handler, which outlives this call.
    auto input = std::make_shared<QFile>(source);
    if (!input->open(QIODevice::ReadOnly)) {
        complete(false, input->errorString());
        return;
    }

    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this, timer, input]() {
        const auto stop = [timer]() {
            timer->stop();
            timer->deleteLater();
        };
        if (cancelled) {
            stop();
            complete(false, QStringLiteral("Экспорт отменён"));
            return;
        }
        const QByteArray slice = input->read(kCopySliceBytes);
        if ((slice.isEmpty() && !input->atEnd()) || output->write(slice) != slice.size()) {
            stop();
            complete(false, QStringLiteral("Ошибка копирования аудио"));
            return;
        }
        const qint64 size = input->size();
        int percent = size > 0 ? int(input->pos() * 100 / size) : 100;
        if (temporary)
            percent = percent / 10 + kConversionShare;
        emit progress(percent);
        if (input->atEnd()) {
            stop();
            input->close();
            if (output->commit())
                complete(true, QStringLiteral("Аудио экспортировано"));
            else
                complete(false, output->errorString());
        }
    });
    timer->start(0);
}

void ExportJob::complete(bool success, const QString& message)
{
    output.reset();
    temporary.reset();
    running = false;
    emit progress(success ? 100 : 0);
    emit finished(success, message);
}

} // namespace tb
