#include "media/ffmpeg.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

namespace tb {

namespace {

constexpr char kOverridePrefix[] = "TEMBREL_";

QString tool(const QString& name)
{
    const QString override = qEnvironmentVariable(
        (QLatin1String(kOverridePrefix) + name.toUpper()).toLocal8Bit().constData());
    // Taken as given: a wrong override must show up as a failure to start, not
    // be silently replaced by some other build found elsewhere.
    if (!override.isEmpty())
        return override;

    const QString appDir = QCoreApplication::applicationDirPath();
    const QStringList besideProgram = {QStringLiteral("tools/") + name,
                                       QStringLiteral("../Resources/tools/") + name};
    for (const QString& relative : besideProgram) {
        const QString candidate = appDir + QLatin1Char('/') + relative;
        const QFileInfo info(candidate);
        // A directory carries the executable bit too, but cannot be run.
        if (info.isFile() && info.isExecutable())
            return candidate;
    }

    return QStandardPaths::findExecutable(name);
}

} // namespace

QString ffmpegPath()
{
    return tool(QStringLiteral("ffmpeg"));
}

QString ffprobePath()
{
    return tool(QStringLiteral("ffprobe"));
}

QString creationTimeArgument(const QDateTime& startedAt)
{
    return QStringLiteral("creation_time=") +
           startedAt.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

QString fileArgument(const QString& path)
{
    if (path.isEmpty() || QDir::isAbsolutePath(path))
        return path;
    return QFileInfo(path).absoluteFilePath();
}

QStringList copyArguments(AudioFormat format)
{
    const QStringList encoded = codecArguments(format);
    // The container's options follow the codec's "-f", and they apply to a
    // copy just the same.
    const qsizetype container = encoded.indexOf(QStringLiteral("-f"));
    return QStringList{QStringLiteral("-c:a"), QStringLiteral("copy")} + encoded.mid(container);
}

QStringList codecArguments(AudioFormat format, int channels)
{
    switch (format) {
    case AudioFormat::Mp3:
        return {QStringLiteral("-c:a"), QStringLiteral("libmp3lame"), QStringLiteral("-b:a"),
                QStringLiteral("128k"), QStringLiteral("-f"),         QStringLiteral("mp3")};
    case AudioFormat::Wav:
        return {QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"), QStringLiteral("-rf64"),
                QStringLiteral("auto"), QStringLiteral("-f"),        QStringLiteral("wav")};
    default:
        // The muxer holds one finished page back besides the one it fills, so
        // a crash loses up to two pages: 0.1 s pages keep that to 0.2 s.
        return {QStringLiteral("-c:a"),
                QStringLiteral("libopus"),
                QStringLiteral("-b:a"),
                channels > 1 ? QStringLiteral("96k") : QStringLiteral("64k"),
                QStringLiteral("-vbr"),
                QStringLiteral("on"),
                QStringLiteral("-application"),
                QStringLiteral("voip"),
                QStringLiteral("-f"),
                QStringLiteral("opus"),
                QStringLiteral("-page_duration"),
                QStringLiteral("100000")};
    }
}

} // namespace tb
