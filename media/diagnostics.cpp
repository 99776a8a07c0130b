/*
 * Reduces the output of a child process to a short message for the user. The output is read from
 * its end, where the lines that matter stand, and if nothing is left after filtering, the exit
 * code or signal is put into words instead.
 */
#include "media/diagnostics.h"

#include <QCoreApplication>
#include <QList>
#include <QRegularExpression>

#include <csignal>

namespace tb {

namespace {

// An error is rarely more than a few lines; ffmpeg's earlier lines repeat
// them for every packet it could not write.
constexpr int kMeaningfulLines = 4;

// Matches only a lower-case key, "=" and a value without spaces: "out_time_us=1500" is dropped,
// while a sentence that contains "=" is kept.
bool isProgressLine(const QByteArray& line)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z_0-9]+=\\S*$"));
    return pattern.match(QString::fromUtf8(line)).hasMatch();
}

} // namespace

QString diagnosticTail(const QByteArray& output, int maxChars)
{
    QList<QByteArray> kept;
    const QList<QByteArray> lines = output.split('\n');
    for (auto it = lines.crbegin(); it != lines.crend() && kept.size() < kMeaningfulLines; ++it) {
        const QByteArray line = it->trimmed();
        if (line.isEmpty() || isProgressLine(line))
            continue;
        // The same complaint for every packet says nothing new.
        if (!kept.isEmpty() && kept.first() == line)
            continue;
        // Prepending restores the original order and makes first() the line that comes next in the
        // output. So only neighbouring repeats collapse: A, A, B becomes A, B, but A, B, A stays
        // whole.
        kept.prepend(line);
    }
    QString text = QString::fromUtf8(kept.join('\n'));
    // Cut after decoding, so that the limit cannot split a UTF-8 sequence.
    if (text.size() > maxChars)
        text = text.right(maxChars);
    return text;
}

QString exitInWords(int exitCode, QProcess::ExitStatus status)
{
    if (status == QProcess::NormalExit)
        return QCoreApplication::translate("tb::Diagnostics", "процесс завершился с кодом %1")
            .arg(exitCode);
    // After a crash exit the code is taken as the number of the signal that ended the child.
    switch (exitCode) {
    case SIGKILL:
        return QCoreApplication::translate("tb::Diagnostics",
                                           "процесс принудительно остановлен (сигнал %1, SIGKILL)")
            .arg(exitCode);
    case SIGTERM:
        return QCoreApplication::translate("tb::Diagnostics",
                                           "процесс остановлен по запросу (сигнал %1, SIGTERM)")
            .arg(exitCode);
    case SIGSEGV:
    case SIGABRT:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
        return QCoreApplication::translate("tb::Diagnostics",
                                           "процесс аварийно завершился (сигнал %1)")
            .arg(exitCode);
    default:
        return QCoreApplication::translate("tb::Diagnostics", "процесс остановлен сигналом %1")
            .arg(exitCode);
    }
}

QString childFailure(const QByteArray& output, int maxChars, int exitCode,
                     QProcess::ExitStatus status)
{
    // Output made up only of progress or blank lines also gives an empty tail.
    const QString tail = diagnosticTail(output, maxChars);
    return tail.isEmpty() ? exitInWords(exitCode, status) : tail;
}

} // namespace tb
