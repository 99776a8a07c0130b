/*
 * Publishes the remote-control object on the session bus and passes incoming calls on to its owner
 * as queued signals. State flows the other way: the owner calls setState, which stores the value,
 * announces it, and so decides whether Mark is accepted. The registered flag is set only when both
 * the object and the service name are held; the destructor and the property broadcast depend on
 * it.
 */
#include "app/remotecontrol.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QMetaObject>
#include <QVariantMap>

namespace tb {

namespace {

const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kNotRecordingError = QStringLiteral("org.tembrel.Tembrel.Error.NotRecording");

} // namespace

QString RemoteControl::serviceName()
{
    return QStringLiteral("org.tembrel.Tembrel");
}

QString RemoteControl::objectPath()
{
    return QStringLiteral("/org/tembrel/Tembrel");
}

QString RemoteControl::interfaceName()
{
    return QStringLiteral("org.tembrel.Tembrel");
}

QString RemoteControl::stateName(State state)
{
    switch (state) {
    case State::Idle:
        return QStringLiteral("idle");
    case State::Starting:
        return QStringLiteral("starting");
    case State::Recording:
        return QStringLiteral("recording");
    case State::Paused:
        return QStringLiteral("paused");
    case State::Finalizing:
        return QStringLiteral("finalizing");
    case State::Failed:
        return QStringLiteral("failed");
    }
    return QStringLiteral("idle");
}

// The path is compared by a second launch with its own, so both sides use the
// canonical form (the directory exists once the lock has been taken).
RemoteControl::RemoteControl(const QString& dataDir, QObject* parent)
    : QObject(parent), libraryPath(QFileInfo(dataDir).canonicalFilePath())
{
    // canonicalFilePath is empty for a path that does not exist, and an empty Library would tell a
    // second launch nothing.
    if (libraryPath.isEmpty())
        libraryPath = QFileInfo(dataDir).absoluteFilePath();
}

RemoteControl::~RemoteControl()
{
    if (!registered)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(objectPath());
    bus.unregisterService(serviceName());
}

bool RemoteControl::registerService(QString& error)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        error = tr("Сеансовая шина D-Bus недоступна");
        return false;
    }
    // The object goes up before the name is taken, so a caller that sees the name also finds the
    // object. Only members marked Q_SCRIPTABLE are exported, which keeps the request signals off
    // the bus.
    if (!bus.registerObject(objectPath(), interfaceName(), this,
                            QDBusConnection::ExportScriptableSlots |
                                QDBusConnection::ExportScriptableSignals |
                                QDBusConnection::ExportScriptableProperties)) {
        error = tr("Не удалось опубликовать управление на шине D-Bus");
        return false;
    }
    if (!bus.registerService(serviceName())) {
        // Undoes the first step, so a failed call leaves nothing published and the destructor has
        // nothing to remove.
        bus.unregisterObject(objectPath());
        error = tr("Управлением на шине D-Bus уже владеет другой экземпляр Tembrel");
        return false;
    }
    registered = true;
    return true;
}

void RemoteControl::setState(State next)
{
    if (next == current)
        return;
    current = next;
    const QString name = stateName();
    emit StateChanged(name);
    if (!registered)
        return;
    // QtDBus does not send this signal for a changed property by itself. Its arguments are the
    // interface, the changed values and the names of invalidated properties, here none.
    QDBusMessage changed = QDBusMessage::createSignal(objectPath(), kPropertiesInterface,
                                                      QStringLiteral("PropertiesChanged"));
    changed << interfaceName() << QVariantMap{{QStringLiteral("State"), name}} << QStringList{};
    QDBusConnection::sessionBus().send(changed);
}

void RemoteControl::request(void (RemoteControl::*signal)())
{
    // The queued call runs from the event loop after the slot has returned, and Qt drops it if
    // this object is destroyed first.
    QMetaObject::invokeMethod(
        this, [this, signal] { emit(this->*signal)(); }, Qt::QueuedConnection);
}

void RemoteControl::Start()
{
    request(&RemoteControl::startRequested);
}

void RemoteControl::Stop()
{
    request(&RemoteControl::stopRequested);
}

void RemoteControl::Pause()
{
    request(&RemoteControl::pauseRequested);
}

void RemoteControl::Resume()
{
    request(&RemoteControl::resumeRequested);
}

void RemoteControl::Toggle()
{
    request(&RemoteControl::toggleRequested);
}

void RemoteControl::Mark(const QString& text)
{
    // Refused in the reply, so that a shortcut's command line says why
    // nothing was marked.
    if (current != State::Recording && current != State::Paused) {
        // An error reply needs the message being handled, which exists only during a call from the
        // bus; a direct C++ call is just ignored.
        if (calledFromDBus())
            sendErrorReply(kNotRecordingError, tr("Сейчас ничего не записывается"));
        return;
    }
    // request() takes signals without arguments, so Mark queues its own call with a copy of the
    // text.
    QMetaObject::invokeMethod(
        this, [this, text] { emit markRequested(text); }, Qt::QueuedConnection);
}

void RemoteControl::Raise()
{
    request(&RemoteControl::raiseRequested);
}

} // namespace tb
