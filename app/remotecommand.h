#pragma once

#include <QString>
#include <QVariantList>

#include <optional>

class QCommandLineParser;

namespace tb {

// The command line's side of the remote control: --start, --stop, --pause,
// --resume, --toggle and --mark (its text from the words after it).
void addRemoteOptions(QCommandLineParser& parser);

// The exit code when one of those options was given: 0 once the running
// instance took the command, 1 with a message on the standard error stream
// otherwise. Nothing when none was given.
std::optional<int> runRemoteCommandLine(const QCommandLineParser& parser);

// Calls a method of the running instance; false with a user-visible message
// when none runs or it refuses.
bool callRunningInstance(const QString& method, const QVariantList& arguments, QString& error);

// A second launch on a library in use: brings up the window of the instance
// working on it. False when no instance answers or the one on the bus works
// on another library.
bool raiseRunningInstance(const QString& dataDir);

} // namespace tb
