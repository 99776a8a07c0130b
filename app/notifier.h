#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

class QDBusPendingCallWatcher;

namespace tb {

// Desktop notifications through the freedesktop notification service on the
// session bus. Without a bus or a notification server nothing is shown and
// nothing is reported: a notification is a courtesy, never a failure. The
// actions a user picks come back as request signals for the owner to act on.
class Notifier : public QObject
{
    Q_OBJECT

public:
    explicit Notifier(QObject* parent = nullptr);

    void recordingSaved(const QString& path);
    void recordingFailed(const QString& reason);
    void exportFinished(const QString& path);
    void interruptedFound(int count);
    // A call was recognised and its recording started without the user;
    // the notification offers to stop it.
    void automaticStarted(const QString& id, const QString& application);

signals:
    // "Открыть" on a saved recording or a finished export (or a click on the
    // notification).
    void openRequested(const QString& path);
    // "Восстановить" on the interrupted calls found at start.
    void recoverRequested();
    // "Остановить" on an automatically started recording, by its id.
    void stopRequested(const QString& id);

private slots:
    // The notification server's signals, connected by name as QtDBus requires.
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);

private:
    enum class Kind { Plain, Open, Interrupted, Stop };

    struct Shown
    {
        Kind kind = Kind::Plain;
        // The file to open, or the recording to stop.
        QString path;
    };

    void notify(const QString& summary, const QString& body, const QStringList& actions,
                bool urgent, const Shown& shown);
    void delivered(QDBusPendingCallWatcher* watcher, const Shown& shown);

    QHash<uint, Shown> shownById;
};

} // namespace tb
