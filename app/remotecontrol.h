#pragma once

#include "core/state.h"

#include <QDBusContext>
#include <QObject>
#include <QString>

namespace tb {

// The running instance's remote control on the session bus, for the desktop's
// own shortcuts and the command line. It acts on nothing itself: every method
// becomes a request signal, sent after the D-Bus reply has gone out (a slot
// that opens a box must not keep the caller waiting), and the owner reports
// the recorder's state through setState.
//
// On the bus: service and interface "org.tembrel.Tembrel" at the path
// "/org/tembrel/Tembrel"; methods Start, Stop, Pause, Resume, Toggle,
// Mark(s), Raise; properties State (s) and Library (s, the data directory
// this instance works on); the signal StateChanged(s) next to the standard
// PropertiesChanged.
class RemoteControl : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.tembrel.Tembrel")
    Q_PROPERTY(QString State READ stateName NOTIFY StateChanged)
    Q_PROPERTY(QString Library READ library CONSTANT)

public:
    static QString serviceName();
    static QString objectPath();
    static QString interfaceName();
    // "idle", "starting", "recording", "paused", "finalizing", "failed".
    static QString stateName(State state);

    explicit RemoteControl(const QString& dataDir, QObject* parent = nullptr);
    ~RemoteControl() override;

    // Publishes the object and takes the service name. Fails without a session
    // bus, or while another instance (on another library) holds the name.
    bool registerService(QString& error);
    bool isRegistered() const { return registered; }

    void setState(State next);
    State state() const { return current; }
    QString stateName() const { return stateName(current); }
    QString library() const { return libraryPath; }

public slots:
    Q_SCRIPTABLE void Start();
    Q_SCRIPTABLE void Stop();
    Q_SCRIPTABLE void Pause();
    Q_SCRIPTABLE void Resume();
    Q_SCRIPTABLE void Toggle();
    Q_SCRIPTABLE void Mark(const QString& text);
    Q_SCRIPTABLE void Raise();

signals:
    Q_SCRIPTABLE void StateChanged(const QString& state);

    void startRequested();
    void stopRequested();
    void pauseRequested();
    void resumeRequested();
    void toggleRequested();
    void raiseRequested();
    // Mark(s) during a call; refused on the bus at any other time.
    void markRequested(const QString& text);

private:
    void request(void (RemoteControl::*signal)());

    QString libraryPath;
    State current = State::Idle;
    bool registered = false;
};

} // namespace tb
