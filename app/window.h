#pragma once

#include "app/activecall.h"
#include "app/notifier.h"
#include "app/remotecontrol.h"
#include "core/recording.h"
#include "core/state.h"

#include <QMainWindow>
#include <QThread>

#include <chrono>
#include <functional>
#include <memory>

namespace tb {

class AfterCallCommand;
class CallDetector;
class JournalWindow;
class Library;
class LibraryWriter;
class RecorderWorker;
class RecordingPanel;
class SettingsDialog;
class TrayIcon;
class UpdateNotice;

// The application's orchestrator: owns the library and the recorder thread,
// starts and follows the call in progress, and writes every report of the
// recorder into the library so that it still describes a recording if the
// process dies. What the user sees lives in the panels it wires together.
class Window : public QMainWindow, public ActiveCall
{
    Q_OBJECT

public:
    explicit Window(const QString& dataDir,
                    std::chrono::milliseconds updateCheckDelay = std::chrono::seconds(5));
    ~Window() override;

    // A library failure inside an event handler cannot travel through Qt's
    // event dispatch; handlers hand it to this callback, which ends the
    // application with the launch's critical box.
    static void setFatalHandler(std::function<void(const QString&)> handler);

    bool recorderIdle() const override { return isIdle(); }
    const Recording& activeCall() const override { return current; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildUi();
    void buildShortcuts();
    void connectWorker();
    void connectRemoteControl();
    void connectTray();
    void connectAutomation(const QString& dataDir);
    void quit();

    // What the shortcuts, the remote control and the tray ask for; each does
    // nothing where the recorder's state does not allow it.
    void toggleRecording();
    void pauseRecording();
    void resumeRecording();
    void stopRecording();
    void togglePause();
    void markMoment(const QString& text);
    void markerReported(qint64 positionMs, const QString& text);
    void bringToFront();
    void recoverInterrupted();

    void stateChanged(State next);
    void startRecording();
    // A call the detector recognised: recorded with the current settings,
    // the application as the source when the source is an application.
    void startAutomatic(const QString& applicationId, const QString& name, const QString& reason);
    void automaticCallEnded(const QString& applicationId, const QString& reason);
    // An error of a start: a box for the user's own start, a notification
    // for one nobody asked for at this moment.
    void startFailed(const QString& message);
    void recordingFinished(const QString& path, qint64 durationMs, const QString& error);
    // Writes a completed recording's outcome into current and its row.
    void storeCompletion(const QString& path, qint64 durationMs, const QString& error);
    void updateRecordingTitle();
    void showError(const QString& message);
    void showStatusMessage(const QString& message, int timeoutMs);
    void began(const QDateTime& started);
    void progressReported(qint64 durationMs);
    void levelsReported(float microphoneLevel, float systemLevel);
    void sourceReported(const QString& description, const QJsonObject& details);
    bool canInstall() const;

    bool isIdle() const { return state == State::Idle || state == State::Failed; }

    std::unique_ptr<Library> library;
    // Every write about the call in progress goes through it, so that a
    // library that cannot write for a while does not end the call.
    LibraryWriter* writer = nullptr;
    int interruptedAtStart = 0;
    RemoteControl remoteControl;
    Notifier notifier;
    QThread recorderThread;
    RecorderWorker* worker = nullptr;
    Recording current;
    State state = State::Idle;
    bool closeAfterStop = false;
    // Set by the tray's quit, which must not hide the window to the tray again.
    bool quitting = false;

    RecordingPanel* panel = nullptr;
    SettingsDialog* settingsDialog = nullptr;
    JournalWindow* journal = nullptr;
    UpdateNotice* updateNotice = nullptr;
    TrayIcon* tray = nullptr;

    CallDetector* detector = nullptr;
    AfterCallCommand* afterCall = nullptr;
    // While startAutomatic starts a call: the application it is for.
    struct AutomaticStart
    {
        QString id;
        QString name;
    };
    const AutomaticStart* starting = nullptr;
    // The application the call in progress was started for; empty for a
    // call started by hand, which is never stopped automatically.
    QString automaticFor;
    // The automatic call's application ended it before the recorder was ready.
    bool stopWhenRecording = false;
};

} // namespace tb
