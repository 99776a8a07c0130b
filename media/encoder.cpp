#include "media/encoder.h"

#include "core/engine.h"
#include "media/ffmpeg.h"

namespace tb {

namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr int kKillTimeoutMs = 3000;
// Ten seconds of audio may wait for the child; beyond that it is not keeping up
// and the recording must not silently grow memory.
constexpr qint64 kMaxPendingSeconds = 10;
constexpr qint64 kMaxPendingBytes = kMaxPendingSeconds * kEngineRate * qint64(sizeof(float));
constexpr int kDiagnosticsTail = 4000;

} // namespace

Encoder::Encoder(std::chrono::milliseconds finishTimeout, QObject* parent)
    : QObject(parent), finishTimeoutMs(int(finishTimeout.count()))
{}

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
                    QString& error)
{
    stopping = false;
    if (ffmpegPath().isEmpty()) {
        error = QStringLiteral("Не найден поставляемый с приложением FFmpeg");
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
        QStringLiteral("1"),
        QStringLiteral("-i"),
        QStringLiteral("pipe:0"),
        QStringLiteral("-metadata"),
        creationTimeArgument(startedAt),
    };
    arguments += codecArguments(format);
    arguments += {QStringLiteral("-flush_packets"), QStringLiteral("1"), fileArgument(path)};

    process.setProcessChannelMode(QProcess::SeparateChannels);
    connect(&process, &QProcess::finished, this, &Encoder::onProcessFinished, Qt::UniqueConnection);
    process.start(ffmpegPath(), arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(kStartTimeoutMs)) {
        error = process.errorString();
        return false;
    }
    return true;
}

bool Encoder::write(const QList<float>& samples, QString& error)
{
    if (process.state() != QProcess::Running) {
        error = QStringLiteral("Кодировщик не работает: ") +
                QString::fromUtf8(process.readAllStandardError());
        return false;
    }
    if (process.bytesToWrite() > kMaxPendingBytes) {
        error = QStringLiteral("Кодировщик не успевает сохранять аудио");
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
    process.closeWriteChannel();
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(finishTimeoutMs)) {
        process.kill();
        process.waitForFinished(kKillTimeoutMs);
        error = QStringLiteral("Превышено время завершения кодирования");
        return false;
    }
    error = unreadDiagnostics();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void Encoder::abort()
{
    stopping = true;
    process.kill();
    process.waitForFinished(kKillTimeoutMs);
}

void Encoder::onProcessFinished(int exitCode, QProcess::ExitStatus)
{
    if (stopping)
        return;
    emit failed(QStringLiteral("Кодировщик остановился (%1): %2")
                    .arg(QString::number(exitCode), unreadDiagnostics()));
}

QString Encoder::unreadDiagnostics()
{
    QString text = QString::fromUtf8(process.readAllStandardError());
    if (text.size() > kDiagnosticsTail)
        text = text.right(kDiagnosticsTail);
    return text;
}

} // namespace tb
