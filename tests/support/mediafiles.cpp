#include "tests/support/mediafiles.h"

#include "core/engine.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <unistd.h>

namespace tb::test {

namespace {
constexpr int kRunTimeoutMs = 120000;
} // namespace

bool writeScript(const QString& path, const QByteArray& body)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The shebang line is added here, so body holds only the commands.
    file.write("#!/bin/sh\n" + body + "\n");
    file.close();
    return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                               QFileDevice::ExeOwner);
}

QStringList readArguments(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList result;
    const QList<QByteArray> parts = file.readAll().split('\0');
    // Splitting "a\0b\0" gives "a", "b" and an empty rest, so the last part is left out; an entry
    // without its closing NUL is dropped with it. Empty arguments in between are kept.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i)
        result << QString::fromUtf8(parts[i]);
    return result;
}

bool runFfmpeg(const QStringList& arguments, QString& error)
{
    QProcess process;
    process.start(QStringLiteral("ffmpeg"),
                  QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                              QStringLiteral("error"), QStringLiteral("-nostdin")} +
                      arguments);
    // The wait also fails when ffmpeg could not be started or runs past the timeout. error is
    // written only on failure, so a caller's earlier text survives a success.
    if (!process.waitForFinished(kRunTimeoutMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        error = process.errorString() + QLatin1Char(' ') +
                QString::fromUtf8(process.readAllStandardError());
        return false;
    }
    return true;
}

// Walks the numeric entries of /proc and returns the first whose parent is this process and whose
// name matches exactly. Linux cuts comm to 15 bytes, so a longer name finds nothing.
pid_t childProcess(const QString& name)
{
    const pid_t self = getpid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // A process may exit between the listing and this open; it is then simply passed over.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": comm may hold spaces, so split at the last ')'.
        const QByteArray text = stat.readAll();
        const qsizetype open = text.indexOf('(');
        const qsizetype close = text.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QByteArray comm = text.mid(open + 1, close - open - 1);
        // Skipping ") " leaves the state at index 0 and the parent pid at index 1: "42 (a b) S 17
        // ..." gives "S" and "17".
        const QList<QByteArray> rest = text.mid(close + 2).split(' ');
        if (rest.size() > 1 && rest[1].toInt() == self && comm == name.toUtf8())
            return pid;
    }
    return 0;
}

bool makeTone(const QString& path, const QString& format, int seconds, QString& error)
{
    // Any format other than opus or mp3 falls through to 16-bit WAV.
    QStringList codec;
    if (format == QLatin1String("opus"))
        codec = {QStringLiteral("-c:a"), QStringLiteral("libopus"), QStringLiteral("-f"),
                 QStringLiteral("opus")};
    else if (format == QLatin1String("mp3"))
        codec = {QStringLiteral("-c:a"), QStringLiteral("libmp3lame"), QStringLiteral("-f"),
                 QStringLiteral("mp3")};
    else
        codec = {QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"), QStringLiteral("-f"),
                 QStringLiteral("wav")};
    // The first -f belongs to the generated input; the codec list stands after it and before the
    // path, so its own -f picks the output container. -y overwrites an existing file, since with
    // -nostdin ffmpeg cannot ask.
    return runFfmpeg(QStringList{QStringLiteral("-y"), QStringLiteral("-f"),
                                 QStringLiteral("lavfi"), QStringLiteral("-i"),
                                 QStringLiteral("sine=frequency=440:sample_rate=%1:duration=%2")
                                     .arg(kEngineRate)
                                     .arg(seconds),
                                 QStringLiteral("-ac"), QStringLiteral("1")} +
                         codec + QStringList{path},
                     error);
}

} // namespace tb::test
