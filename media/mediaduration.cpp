#include "media/mediaduration.h"

#include "media/childprocess.h"
#include "media/ffmpeg.h"

#include <QProcess>

namespace tb {

namespace {

constexpr int kStartTimeoutMs = 5000;
// Packets are copied, not decoded: hours of audio take well under this.
constexpr int kRunTimeoutMs = 120000;
constexpr int kKillTimeoutMs = 3000;
constexpr qint64 kUsPerMs = 1000;
constexpr char kOutTimePrefix[] = "out_time_us=";

} // namespace

qint64 mediaDurationMs(const QString& path)
{
    const QString program = ffmpegPath();
    if (program.isEmpty())
        return 0;
    QStringList arguments = {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                             QStringLiteral("error"), QStringLiteral("-nostdin")};
    // A WAV is only ever read past its header's length when it was cut short,
    // and then the header is wrong; for a whole file both agree.
    if (path.endsWith(QLatin1String(".wav")) || path.endsWith(QLatin1String(".wav.part")))
        arguments += {QStringLiteral("-ignore_length"), QStringLiteral("1")};
    arguments += {QStringLiteral("-i"),     fileArgument(path),     QStringLiteral("-map"),
                  QStringLiteral("0:a:0"),  QStringLiteral("-c"),   QStringLiteral("copy"),
                  QStringLiteral("-f"),     QStringLiteral("null"), QStringLiteral("-progress"),
                  QStringLiteral("pipe:1"), QStringLiteral("-")};

    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    dieWithParent(process);
    process.start(program, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(kStartTimeoutMs))
        return 0;
    if (!process.waitForFinished(kRunTimeoutMs)) {
        process.kill();
        process.waitForFinished(kKillTimeoutMs);
        return 0;
    }
    qint64 us = 0;
    const QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
    const QByteArray prefix(kOutTimePrefix);
    for (const QByteArray& line : lines) {
        if (!line.startsWith(prefix))
            continue;
        bool ok = false;
        const qint64 value = line.mid(prefix.size()).trimmed().toLongLong(&ok);
        if (ok && value > us)
            us = value;
    }
    return us / kUsPerMs;
}

} // namespace tb
