#pragma once

#include "core/recording.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringList>

namespace tb {

class Library;

// Runs the user's command after a call is stored as ready. The command runs
// outside Tembrel's lifetime: a small /bin/sh supervisor, started detached,
// runs it without a shell, then leaves its exit status and the tail of its
// error output in a file of the folder; the outcome becomes the call's
// "hook" event as soon as it arrives, or at the next start when Tembrel was
// gone by then.
class AfterCallCommand : public QObject
{
    Q_OBJECT

public:
    // How many of the last lines of the command's error output are kept.
    static constexpr int kErrorLines = 20;

    AfterCallCommand(Library& library, const QString& folder, QObject* parent = nullptr);

    // Starts command for the call; nothing when the command is empty. A
    // command that cannot be started at all is stored as its outcome.
    void run(const QString& command, const Recording& call);

    // The arguments of a split command line with %f (the file), %t (the
    // title), %d (the duration in whole seconds), %j (jsonPath) and %%
    // replaced, each argument on its own so that no value is split again.
    static QStringList expand(const QStringList& arguments, const Recording& call,
                              const QString& jsonPath);

    // Stores every outcome that has arrived.
    void collect();

signals:
    // A "hook" event was written for the call.
    void stored(const QString& id);

private:
    void store(const QString& id, const QJsonObject& outcome);

    Library& library;
    QString folder;
    QFileSystemWatcher watcher;
};

} // namespace tb
