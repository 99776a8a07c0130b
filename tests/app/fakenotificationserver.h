#pragma once

#include <QObject>
#include <QStringList>
#include <QVariantMap>

// A notification server as small as the desktop's is large: it remembers what
// it was asked to show and hands out ids.
class FakeNotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Shown
    {
        uint id = 0;
        QString appName;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };
    QList<Shown> shown;

public slots:
    Q_SCRIPTABLE uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
                             const QString& summary, const QString& body,
                             const QStringList& actions, const QVariantMap& hints, int timeout)
    {
        Q_UNUSED(replacesId)
        Q_UNUSED(appIcon)
        Q_UNUSED(timeout)
        shown.append({nextId, appName, summary, body, actions, hints});
        return nextId++;
    }
    Q_SCRIPTABLE QStringList GetCapabilities() { return {QStringLiteral("actions")}; }
    Q_SCRIPTABLE void CloseNotification(uint id) { Q_UNUSED(id) }

private:
    uint nextId = 41;
};
