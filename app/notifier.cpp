/*
 * Sends desktop notifications as asynchronous D-Bus calls and turns the clicks that come back into
 * Qt signals. The public methods put together the texts, the actions and a Shown record and hand
 * them to notify(). When the server replies with an id, delivered() files the record under it in
 * shownById; actionInvoked() looks the id up there and notificationClosed() removes it. The
 * server's signals are subscribed to once, in the constructor, so a bus that is not connected at
 * that moment brings no clicks later.
 */
#include "app/notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QVariantMap>

namespace tb {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// The action a server runs when the notification itself is clicked.
const QString kDefaultAction = QStringLiteral("default");
const QString kOpenAction = QStringLiteral("open");
const QString kRecoverAction = QStringLiteral("recover");
const QString kStopAction = QStringLiteral("stop");

// The server's own default duration.
constexpr int kServerTimeout = -1;
// The urgency hint is a byte in the notification protocol, so the type matters: a plain int would
// travel as a different D-Bus type.
constexpr uchar kCriticalUrgency = 2;

} // namespace

Notifier::Notifier(QObject* parent) : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // These connections are made by text: the SLOT signatures must match the declared slots, and a
    // mismatch shows only at run time.
    bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                SLOT(actionInvoked(uint, QString)));
    bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                SLOT(notificationClosed(uint, uint)));
}

void Notifier::recordingSaved(const QString& path)
{
    const QString open = tr("Открыть");
    // Actions are a flat list of key and label pairs. The default key answers a click on the
    // notification, the second key a button, and both lead to the same signal.
    notify(tr("Запись сохранена"), QFileInfo(path).fileName(),
           {kDefaultAction, open, kOpenAction, open}, false, {Kind::Open, path});
}

void Notifier::recordingFailed(const QString& reason)
{
    // An empty Shown has Kind::Plain, so delivered() keeps nothing for it.
    notify(tr("Запись не удалась"), reason, {}, true, {});
}

void Notifier::exportFinished(const QString& path)
{
    const QString open = tr("Открыть");
    notify(tr("Экспорт завершён"), QFileInfo(path).fileName(),
           {kDefaultAction, open, kOpenAction, open}, false, {Kind::Open, path});
}

void Notifier::interruptedFound(int count)
{
    const QString recover = tr("Восстановить");
    notify(tr("Найдены прерванные записи"),
           tr("Прерванных записей: %1. Их можно восстановить в журнале.").arg(count),
           {kDefaultAction, recover, kRecoverAction, recover}, false, {Kind::Interrupted, {}});
}

void Notifier::automaticStarted(const QString& id, const QString& application)
{
    const QString stop = tr("Остановить");
    // A click on the notification itself stops nothing: only the action does.
    notify(tr("Запись созвона началась автоматически"),
           tr("Tembrel записывает созвон в «%1».").arg(application), {kStopAction, stop}, false,
           {Kind::Stop, id});
}

void Notifier::notify(const QString& summary, const QString& body, const QStringList& actions,
                      bool urgent, const Shown& shown)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("tembrel")}};
    if (urgent)
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue(kCriticalUrgency));
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The order is fixed by the Notify call: application name, id to replace (0 asks for a new
    // notification), icon, summary, body, actions, hints, timeout.
    call << QStringLiteral("Tembrel") << 0U << QStringLiteral("tembrel") << summary << body
         << actions << hints << kServerTimeout;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    // shown is captured by value: the caller's temporary is gone by the time the reply arrives.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, shown](QDBusPendingCallWatcher* finished) { delivered(finished, shown); });
}

// No server, or one that refused: the error is dropped on purpose.
void Notifier::delivered(QDBusPendingCallWatcher* watcher, const Shown& shown)
{
    watcher->deleteLater();
    const QDBusPendingReply<uint> reply = *watcher;
    if (reply.isError() || shown.kind == Kind::Plain)
        return;
    shownById.insert(reply.value(), shown);
}

// Every client on the bus hears every notification's actions; only ours count.
void Notifier::actionInvoked(uint id, const QString& actionKey)
{
    const auto found = shownById.constFind(id);
    if (found == shownById.cend())
        return;
    // A copy, so that it stays valid if a slot reached by the emits below runs an event loop in
    // which shownById changes.
    const Shown shown = *found;
    if (shown.kind == Kind::Open && (actionKey == kOpenAction || actionKey == kDefaultAction))
        emit openRequested(shown.path);
    else if (shown.kind == Kind::Interrupted &&
             (actionKey == kRecoverAction || actionKey == kDefaultAction))
        emit recoverRequested();
    else if (shown.kind == Kind::Stop && actionKey == kStopAction)
        emit stopRequested(shown.path);
}

void Notifier::notificationClosed(uint id, uint reason)
{
    // The entry goes whatever the reason was, and removing an id that was never stored does
    // nothing.
    Q_UNUSED(reason)
    shownById.remove(id);
}

} // namespace tb
