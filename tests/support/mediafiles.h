#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace tb::test {

// Writes an executable shell script; used where a test needs an ffmpeg that
// misbehaves or records how it was called.
bool writeScript(const QString& path, const QByteArray& body);

// The arguments a recording script stored, one per NUL-terminated entry.
QStringList readArguments(const QString& path);

// Runs the real ffmpeg to completion; false with its diagnostics on failure.
bool runFfmpeg(const QStringList& arguments, QString& error);

// A pid of this process's direct children whose command name is `name`, or 0.
pid_t childProcess(const QString& name);

// Creates a file of `seconds` of a sine at 440 Hz in the given container.
bool makeTone(const QString& path, const QString& format, int seconds, QString& error);

} // namespace tb::test
