#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

namespace tb {

// What a user is shown of an ffmpeg's standard error: its last meaningful
// lines, without the key=value lines of "-progress" and without blank ones,
// at most `maxChars` characters taken from the end.
QString diagnosticTail(const QByteArray& output, int maxChars);

// How a child ended, in words, for when it left no diagnostics at all.
QString exitInWords(int exitCode, QProcess::ExitStatus status);

// The diagnostic tail, or the way the child ended when there is none.
QString childFailure(const QByteArray& output, int maxChars, int exitCode,
                     QProcess::ExitStatus status);

} // namespace tb
