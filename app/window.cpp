/*
 * Joins the recorder, library, journal, tray, remote control and call detection around one call in
 * progress, kept in current. The ways to start a call meet in startRecording, which stores a row
 * and hands a copy of the settings to the worker on its own thread. The worker's signals come back
 * to this thread, where they update the row, the views and state. An empty current.id means that
 * no call is in progress. Pausing, stopping and marking are only posted to the worker, and the
 * window changes when the answer arrives.
 */
#include "app/window.h"

#include "app/aftercallcommand.h"
#include "app/applicationicon.h"
#include "app/calldetector.h"
#include "app/fatalguard.h"
#include "app/journalwindow.h"
#include "app/librarywriter.h"
#include "app/microphonepermission.h"
#include "app/recordingpanel.h"
#include "app/settingsdialog.h"
#include "app/trayicon.h"
#include "app/updatenotice.h"
#include "capture/capturebackend.h"
#include "core/audioformat.h"
#include "core/callfiles.h"
#include "core/marker.h"
#include "core/settingsstore.h"
#include "core/texthelpers.h"
#include "library/library.h"
#include "recorder/recorderworker.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QIcon>
#include <QJsonObject>
#include <QKeySequence>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QStatusBar>
#include <QTemporaryFile>
#include <QTimeZone>
#include <QTimer>
#include <QUrl>
#include <QUuid>

namespace tb {

namespace {

constexpr auto kVersion = TEMBREL_VERSION;
constexpr int kWidth = 740;
constexpr int kHeight = 360;
constexpr int kMinimumWidth = 640;
constexpr int kMinimumHeight = 340;
constexpr auto kAfterCallFolder = "after-call";
constexpr auto kTitleTimeFormat = "dd.MM.yyyy HH:mm";
constexpr int kStartFailureMessageMs = 10000;
constexpr int kMarkerMessageMs = 3000;

} // namespace

void Window::setFatalHandler(std::function<void(const QString&)> handler)
{
    FatalGuard::setHandler(std::move(handler));
}

// The order of the steps matters. buildUi reads the interrupted count and connects the writer,
// connectAutomation needs the settings dialog that buildUi makes, and stateChanged reaches the
// panel, detector, tray and journal, so it comes after all of them exist.
Window::Window(const QString& dataDir, std::chrono::milliseconds updateCheckDelay)
    : library(std::make_unique<Library>(QDir(dataDir).filePath(QStringLiteral("library.sqlite3")))),
      remoteControl(dataDir)
{
    // Runs before this window can start a call, so that the count cannot include one of its own.
    interruptedAtStart = library->markInterrupted();
    writer = new LibraryWriter(*library, this);

    setWindowTitle(QStringLiteral("Tembrel"));
    setWindowIcon(applicationIcon());
    resize(kWidth, kHeight);
    setMinimumSize(kMinimumWidth, kMinimumHeight);

    buildUi();

    // Any value of the variable, the empty one included, turns the check off.
    if (loadUpdateCheckAtStartup() && !qEnvironmentVariableIsSet("TB_DISABLE_UPDATE_CHECK"))
        QTimer::singleShot(updateCheckDelay, Qt::CoarseTimer, updateNotice, &UpdateNotice::check);

    connectWorker();
    connectRemoteControl();
    connectAutomation(dataDir);

    journal->refresh();
    stateChanged(State::Idle);

    if (interruptedAtStart > 0)
        notifier.interruptedFound(interruptedAtStart);
}

// Finishes a call without the help of the event loop: waiting writes are flushed, the worker is
// stopped by a blocking call, and the completion is stored from here. The check for a running
// thread is needed because a blocking call to a thread that runs no event loop would wait forever.
Window::~Window()
{
    journal->cancelExport();
    // Writes that still wait cannot follow a file renamed now: while the
    // library refuses them, the call keeps its .part name, which the row
    // names, and the next start offers to recover it.
    const bool libraryWritable = writer->flush();
    if (recorderThread.isRunning()) {
        // The worker's completion report would be queued to a window that no
        // longer processes events; catch it on the recorder thread so that
        // the row still names the renamed file instead of a vanished .part.
        bool completedHere = false;
        QString finalPath;
        qint64 finalDurationMs = 0;
        QString finalError;
        // The lambda writes to locals of this function from the recorder's thread. That works
        // because this thread waits in the blocking call below meanwhile, and because the
        // connection is cut before the locals go out of scope.
        const QMetaObject::Connection finalReport = connect(
            worker, &RecorderWorker::completed, worker,
            [&](const QString& path, qint64 durationMs, const QString& error) {
                completedHere = true;
                finalPath = path;
                finalDurationMs = durationMs;
                finalError = error;
            },
            Qt::DirectConnection);
        // The recording must be finished and its file closed before anything
        // it reports into is destroyed.
        if (libraryWritable)
            QMetaObject::invokeMethod(worker, &RecorderWorker::stop, Qt::BlockingQueuedConnection);
        else
            QMetaObject::invokeMethod(
                worker, [w = worker] { w->stopKeepingPart(); }, Qt::BlockingQueuedConnection);
        disconnect(finalReport);
        // The worker is deleted as its thread finishes, so nothing may use it after the wait.
        recorderThread.quit();
        recorderThread.wait();

        if (completedHere && libraryWritable && !current.id.isEmpty()) {
            try {
                // Sets current.status, which the check below relies on.
                storeCompletion(finalPath, finalDurationMs, finalError);
                // Detached: it runs on after this process is gone.
                if (current.status == RecordingStatus::Ready)
                    afterCall->run(settingsDialog->automation().afterCall, current);
            } catch (const std::exception&) {
                // Already on the way out, usually because the library failed:
                // the next start marks the row interrupted.
            }
        }
    }
    // Asked after the block above, because storeCompletion gives the writer more writes than the
    // first flush saw.
    if (writer->pending())
        writer->abandon();
}

// Makes the parts first and connects them afterwards. The journal has to exist before the update
// notice, whose callback reads it through canInstall, and the tray comes last.
void Window::buildUi()
{
    panel = new RecordingPanel(this);
    setCentralWidget(panel);
    settingsDialog = new SettingsDialog(this);
    journal = new JournalWindow(*library, *this, this);
    updateNotice = new UpdateNotice(
        this, [this] { return canInstall(); }, panel);
    panel->addNotice(updateNotice);
    if (interruptedAtStart > 0) {
        // Beside the notification, which the desktop may not show: a notice
        // that waits in the window without stopping anything.
        auto* interruptedNotice = new QPushButton(
            tr("Прерванных записей: %1. &Восстановить в журнале…").arg(interruptedAtStart), panel);
        interruptedNotice->setObjectName(QStringLiteral("interruptedNotice"));
        panel->addNotice(interruptedNotice);
        // One click uses the notice up, whether or not the user then recovers anything.
        connect(interruptedNotice, &QPushButton::clicked, this, guarded([this, interruptedNotice] {
                    interruptedNotice->hide();
                    recoverInterrupted();
                }));
    }

    QMenu* help = menuBar()->addMenu(tr("Справка"));
    help->addAction(tr("О программе"), this, [this] {
        QMessageBox::about(this, QStringLiteral("Tembrel"),
                           tr("Tembrel %1\nЗапись созвонов и локальная библиотека аудио.")
                               .arg(QLatin1String(kVersion)));
    });

    connect(panel, &RecordingPanel::recordRequested, this, guarded([this] { startRecording(); }));
    connect(panel, &RecordingPanel::pauseRequested, this, &Window::pauseRecording);
    connect(panel, &RecordingPanel::resumeRequested, this, &Window::resumeRecording);
    connect(panel, &RecordingPanel::stopRequested, this, &Window::stopRecording);
    // A mark from the button has no text; one from the remote control may bring its own.
    connect(panel, &RecordingPanel::markRequested, this, [this] { markMoment(QString()); });
    connect(panel, &RecordingPanel::journalRequested, this,
            guarded([this] { journal->present(); }));
    connect(panel, &RecordingPanel::settingsRequested, settingsDialog, &QWidget::show);
    connect(settingsDialog, &SettingsDialog::updatesRequested, updateNotice,
            &UpdateNotice::openDialogAndCheck);
    connect(writer, &LibraryWriter::unavailable, panel, &RecordingPanel::showLibraryWarning);
    connect(writer, &LibraryWriter::restored, this, guarded([this] {
                panel->showLibraryWarning(QString());
                journal->refresh();
            }));
    connect(journal, &JournalWindow::statusMessage, this, &Window::showStatusMessage);
    connect(journal, &JournalWindow::errorReported, this, &Window::showError);
    connect(journal, &JournalWindow::exported, &notifier, &Notifier::exportFinished);
    connect(&notifier, &Notifier::openRequested, this,
            [](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
    connect(&notifier, &Notifier::recoverRequested, this,
            guarded([this] { recoverInterrupted(); }));

    buildShortcuts();
    connectTray();
}

// The entries lead to the same methods as the window's buttons. Those check the state themselves,
// so an entry clicked just after the state has moved on does nothing.
void Window::connectTray()
{
    tray = new TrayIcon(this);
    connect(tray, &TrayIcon::startRequested, this, guarded([this] {
                if (isIdle())
                    startRecording();
            }));
    connect(tray, &TrayIcon::pauseRequested, this, &Window::pauseRecording);
    connect(tray, &TrayIcon::resumeRequested, this, &Window::resumeRecording);
    connect(tray, &TrayIcon::stopRequested, this, &Window::stopRecording);
    connect(tray, &TrayIcon::journalRequested, this, guarded([this] { journal->present(); }));
    connect(tray, &TrayIcon::windowRequested, this, &Window::bringToFront);
    connect(tray, &TrayIcon::quitRequested, this, &Window::quit);
}

// Rules first, then the connections, and the first catalog last, so that whatever the detector
// reports about applications already present finds the rules in force and its handlers connected.
void Window::connectAutomation(const QString& dataDir)
{
    afterCall = new AfterCallCommand(*library,
                                     QDir(dataDir).filePath(QLatin1String(kAfterCallFolder)), this);
    connect(afterCall, &AfterCallCommand::stored, this, guarded([this] { journal->refresh(); }));

    detector = new CallDetector(this);
    detector->setRules(settingsDialog->automation());
    CaptureBackend& backend = settingsDialog->captureBackend();
    // The captured reference is good whenever this fires, because the backend it names is also the
    // sender.
    connect(&backend, &CaptureBackend::catalogChanged, detector,
            [this, &backend] { detector->catalogChanged(backend.catalog()); });
    connect(settingsDialog, &SettingsDialog::automationChanged, detector,
            [this] { detector->setRules(settingsDialog->automation()); });
    connect(detector, &CallDetector::callStarted, this,
            guarded([this](const QString& id, const QString& name, const QString& reason) {
                startAutomatic(id, name, reason);
            }));
    connect(detector, &CallDetector::callEnded, this,
            guarded([this](const QString& id, const QString& reason) {
                automaticCallEnded(id, reason);
            }));
    connect(&notifier, &Notifier::stopRequested, this, [this](const QString& id) {
        // A late click on an old notification must not stop another call.
        if (!current.id.isEmpty() && current.id == id)
            stopRecording();
    });
    detector->catalogChanged(backend.catalog());
}

// Starts a call for an application through the ordinary startRecording. While starting is set,
// that method takes the call's title from it, and the source id too if the settings record an
// application, and startFailed reports without a box. The request lives on this stack frame, so
// the pointer is cleared as soon as startRecording returns.
void Window::startAutomatic(const QString& applicationId, const QString& name,
                            const QString& reason)
{
    if (!isIdle())
        return;
    const AutomaticStart request{applicationId, name};
    starting = &request;
    startRecording();
    starting = nullptr;
    // startRecording returns nothing, so the outcome is read from current: its id is filled only
    // once the row is in the library.
    if (current.id.isEmpty() || isIdle())
        return;
    automaticFor = applicationId;
    detector->follow(applicationId);
    current.details.insert(QStringLiteral("auto"), applicationId);
    // Through the writer, as every write about a call in progress: a library
    // that cannot write now must not end the call.
    writer->update(current);
    writer->event(current.id, QStringLiteral("auto"),
                  QJsonObject{{QStringLiteral("action"), QStringLiteral("start")},
                              {QStringLiteral("application"), applicationId},
                              {QStringLiteral("name"), name},
                              {QStringLiteral("reason"), reason}});
    notifier.automaticStarted(current.id, name);
}

// Ends only a call that this same application started automatically. For a call started by hand
// automaticFor is empty, and it goes on whatever the application does.
void Window::automaticCallEnded(const QString& applicationId, const QString& reason)
{
    if (current.id.isEmpty() || automaticFor.isEmpty() || automaticFor != applicationId)
        return;
    writer->event(current.id, QStringLiteral("auto"),
                  QJsonObject{{QStringLiteral("action"), QStringLiteral("stop")},
                              {QStringLiteral("application"), applicationId},
                              {QStringLiteral("reason"), reason}});
    // A recorder still getting ready cannot stop yet; it stops once it records.
    if (state == State::Starting)
        stopWhenRecording = true;
    else
        stopRecording();
}

void Window::startFailed(const QString& message)
{
    // Set only while startAutomatic runs startRecording, which tells a start by hand from an
    // automatic one.
    if (!starting) {
        showError(message);
        return;
    }
    // Nobody is at the window waiting for this start: a box would block every
    // later call until someone closes it.
    notifier.recordingFailed(message);
    showStatusMessage(message, kStartFailureMessageMs);
}

void Window::quit()
{
    // The window may be hidden in the tray: the question about the recording
    // must be seen.
    bringToFront();
    // close() runs closeEvent before it returns. The flag keeps that one close from hiding the
    // window in the tray; if the user answers No, later closes behave as usual again.
    quitting = true;
    close();
    quitting = false;
}

void Window::buildShortcuts()
{
    const auto add = [this](const QKeySequence& keys, auto slot) {
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, slot);
    };
    add(QKeySequence(Qt::CTRL | Qt::Key_R), guarded([this] { toggleRecording(); }));
    add(QKeySequence(Qt::CTRL | Qt::Key_J), guarded([this] { journal->present(); }));
    add(QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] { settingsDialog->show(); });
    add(QKeySequence(Qt::CTRL | Qt::Key_M), [this] { markMoment(QString()); });
    // The title field claims Space for itself before any shortcut sees it; a
    // focused button does not, so Space pauses rather than clicking it.
    add(QKeySequence(Qt::Key_Space), [this] {
        if (!panel->isEditingTitle())
            togglePause();
    });
}

void Window::connectRemoteControl()
{
    // Fails while another instance works on another library: that one keeps
    // the name, and this one runs without a remote control.
    QString error;
    remoteControl.registerService(error);

    connect(&remoteControl, &RemoteControl::startRequested, this, guarded([this] {
        if (isIdle())
            startRecording();
    }));
    connect(&remoteControl, &RemoteControl::stopRequested, this, &Window::stopRecording);
    connect(&remoteControl, &RemoteControl::pauseRequested, this, &Window::pauseRecording);
    connect(&remoteControl, &RemoteControl::resumeRequested, this, &Window::resumeRecording);
    connect(&remoteControl, &RemoteControl::toggleRequested, this,
            guarded([this] { toggleRecording(); }));
    connect(&remoteControl, &RemoteControl::raiseRequested, this, &Window::bringToFront);
    connect(&remoteControl, &RemoteControl::markRequested, this, &Window::markMoment);
}

// While the recorder is starting or finalizing this goes to stopRecording, which does nothing in
// those states.
void Window::toggleRecording()
{
    if (isIdle())
        startRecording();
    else
        stopRecording();
}

// Returns at once: the worker lives on another thread, so the call is queued there, and state
// becomes Paused only when the worker reports it. Resuming and stopping work the same way.
void Window::pauseRecording()
{
    if (state == State::Recording)
        QMetaObject::invokeMethod(worker, &RecorderWorker::pause);
}

void Window::resumeRecording()
{
    if (state == State::Paused)
        QMetaObject::invokeMethod(worker, &RecorderWorker::resume);
}

void Window::stopRecording()
{
    if (state == State::Recording || state == State::Paused)
        QMetaObject::invokeMethod(worker, &RecorderWorker::stop);
}

// With no call in progress this ends in pauseRecording, which then does nothing, so the Space key
// is harmless.
void Window::togglePause()
{
    if (state == State::Paused)
        resumeRecording();
    else
        pauseRecording();
}

// The text is captured by value, because the lambda runs later on the worker's thread, when the
// caller's string may be gone.
void Window::markMoment(const QString& text)
{
    // The worker knows where the moment falls in the file; it answers with
    // marked().
    if (state == State::Recording || state == State::Paused)
        QMetaObject::invokeMethod(worker, [w = worker, text] { w->mark(text); });
}

void Window::markerReported(qint64 positionMs, const QString& text)
{
    // An answer that comes after recordingFinished has cleared the call has no row to belong to
    // and is dropped.
    if (current.id.isEmpty())
        return;
    writer->event(current.id, QLatin1String(kMarkerEvent),
                  QJsonObject{{QLatin1String(kMarkerPositionKey), positionMs},
                              {QLatin1String(kMarkerTextKey), text}});
    showStatusMessage(tr("Отметка: %1").arg(formatDuration(positionMs)), kMarkerMessageMs);
    // The journal may show this call's details and markers.
    journal->selectionChanged();
}

void Window::bringToFront()
{
    // show() brings back a hidden window but leaves a minimized one minimized, so that case is
    // handled first.
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
}

// Opens the journal at the first interrupted row in the order the library lists them. The rows are
// read afresh, since the one from start-up may have been dealt with by now; with none left the
// journal just opens.
void Window::recoverInterrupted()
{
    const QList<Recording> rows = library->list(QString(), QDate());
    for (const Recording& row : rows) {
        if (row.status == RecordingStatus::Interrupted) {
            journal->presentCall(row.id);
            return;
        }
    }
    journal->present();
}

// The worker has no parent, because an object with a parent cannot be moved to another thread; it
// is deleted when the thread finishes. With the window as context its signals are queued to the
// window's thread, so the handlers run there in the order the worker sent them and need no locks
// for current or state.
void Window::connectWorker()
{
    worker = new RecorderWorker();
    worker->moveToThread(&recorderThread);
    connect(&recorderThread, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &RecorderWorker::stateChanged, this,
            guarded([this](State s) { stateChanged(s); }));
    connect(worker, &RecorderWorker::began, this,
            guarded([this](const QDateTime& started) { began(started); }));
    connect(worker, &RecorderWorker::progress, this,
            guarded([this](qint64 durationMs) { progressReported(durationMs); }));
    connect(worker, &RecorderWorker::levels, this,
            [this](float microphoneValue, float systemValue) {
                levelsReported(microphoneValue, systemValue);
            });
    connect(worker, &RecorderWorker::sourceChanged, this,
            guarded([this](const QString& description, const QJsonObject& details) {
                sourceReported(description, details);
            }));
    connect(worker, &RecorderWorker::marked, this,
            guarded([this](qint64 positionMs, const QString& text) {
                markerReported(positionMs, text);
            }));
    connect(worker, &RecorderWorker::completed, this,
            guarded([this](const QString& path, qint64 durationMs, const QString& error) {
                recordingFinished(path, durationMs, error);
            }));
    recorderThread.start();
}

bool Window::canInstall() const
{
    return isIdle() && !journal->isExporting();
}

void Window::began(const QDateTime& started)
{
    if (current.id.isEmpty())
        return;
    // startRecording could only store the time of the request; the time the worker reports
    // replaces it.
    current.started = started;
    current.status = RecordingStatus::Recording;
    writer->update(current);
    journal->refresh();
}

// The length and end reached so far go into the row with each report, so that a run cut short
// leaves the values of its last write rather than none.
void Window::progressReported(qint64 durationMs)
{
    panel->showDuration(durationMs);
    current.durationMs = durationMs;
    current.ended = QDateTime::currentDateTimeUtc();
    if (!current.id.isEmpty())
        writer->update(current);
    updateRecordingTitle();
}

void Window::levelsReported(float microphoneValue, float systemValue)
{
    panel->showLevels(microphoneValue, systemValue);
}

// Picks the labels to change from the details. A side of "both" changes both; a side of
// "microphone", or the mere presence of a "microphone" key, changes the microphone's; anything
// else, a missing side included, changes the other side's. The labels are updated even when no
// call is in progress, but an event needs a row to belong to.
void Window::sourceReported(const QString& description, const QJsonObject& details)
{
    const QString side = details.value(QStringLiteral("side")).toString();
    const bool both = side == QLatin1String("both");
    const bool microphoneSide =
        side == QLatin1String("microphone") || details.contains(QStringLiteral("microphone"));
    if (both || microphoneSide)
        panel->showMicrophoneSource(description);
    if (both || !microphoneSide)
        panel->showOtherSideSource(description);
    if (current.id.isEmpty())
        return;
    const QString event = details.value(QStringLiteral("event")).toString();
    // Written with the outcome, so that the journal tells a silent call from
    // a recorded one without reading every call's events.
    if (event == QLatin1String("empty"))
        current.details.insert(QStringLiteral("silent"), true);
    // A gap is stored under its own name, and other reports, "empty" included, as "source".
    writer->event(current.id,
                  event == QLatin1String("gap") ? QStringLiteral("gap") : QStringLiteral("source"),
                  details);
}

// Makes the checks that can refuse a start before it stores a row: a source, the microphone's
// permission, a writable folder, a library that takes writes. A refused start thus leaves no row
// behind. Only when the row is stored and current is set is the worker told to begin, because its
// reports are written to the call in current.
void Window::startRecording()
{
    if (!isIdle())
        return;
    settingsDialog->savePreferences();
    Settings settings = settingsDialog->settings();
    // Changes the local copy only, so the application the user chose stays in the saved settings.
    // With another kind of source an automatic call is recorded from that source.
    if (starting && settings.source.kind == SourceKind::Application)
        settings.source.id = starting->id;

    // Only the system's output may go without an id. An automatic start from an application has
    // its id filled in by now.
    if (settings.source.kind != SourceKind::SystemOutput && settings.source.id.isEmpty()) {
        startFailed(tr("Выберите устройство или приложение в настройках"));
        return;
    }

    if (settings.microphoneEnabled) {
        switch (MicrophonePermission::status()) {
        case MicrophonePermission::Status::Undetermined:
            // The answer comes later, so this attempt ends here and the callback runs the method
            // again from the top, with its checks repeated. The button is off meanwhile, so that
            // it cannot ask a second time.
            panel->setRecordEnabled(false);
            MicrophonePermission::request(
                this, guarded([this](bool granted) {
                    panel->setRecordEnabled(true);
                    if (granted)
                        startRecording();
                    else
                        startFailed(tr("Разрешите доступ к микрофону в настройках "
                                       "системы либо отключите микрофон в настройках "
                                       "записи."));
                }));
            return;
        case MicrophonePermission::Status::Denied:
            startFailed(tr("Доступ к микрофону запрещён. Разрешите его в настройках "
                           "системы либо отключите микрофон."));
            return;
        case MicrophonePermission::Status::Granted:
            break;
        }
    }

    if (!QDir().mkpath(settings.directory)) {
        startFailed(tr("Не удалось создать папку записей"));
        return;
    }
    // mkpath also succeeds for an existing folder that cannot be written to, so a real file is
    // created to find out. It is removed when probe goes out of scope.
    QTemporaryFile probe(
        QDir(settings.directory).filePath(QStringLiteral(".tembrel-check-XXXXXX")));
    if (!probe.open()) {
        startFailed(tr("Папка записей недоступна для записи"));
        return;
    }

    // Otherwise a call played from the journal could end up in the recording of the system's
    // output.
    journal->stopPlayback();

    Recording recording;
    recording.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    recording.started = QDateTime::currentDateTimeUtc();
    recording.timezone = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    const QString now = QDateTime::currentDateTime().toString(QLatin1String(kTitleTimeFormat));
    // An automatic call is named after its application and the time. A title typed as spaces only
    // is empty once trimmed and gets the default name below.
    recording.title =
        starting ? starting->name + QStringLiteral(" — ") + now : panel->title().trimmed();
    if (recording.title.isEmpty())
        recording.title = tr("Тембрел — ") + now;
    recording.format = formatToText(settings.format);
    recording.status = RecordingStatus::Starting;
    // The first eight characters of the id keep two calls started in the same second apart. The
    // suffix marks an unfinished file; the worker's completion report brings the final path.
    const QString fileName =
        recording.started.toLocalTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) +
        QLatin1Char('_') + recording.id.left(8) + QLatin1Char('.') + recording.format +
        QLatin1String(kPartSuffix);
    // Made absolute, so that the row finds its file whatever folder a later run is started from.
    recording.path = QDir(QDir(settings.directory).absolutePath()).filePath(fileName);
    // With the microphone off, echo cancellation and noise suppression are stored as false even if
    // the settings have them on. The kind of source is stored as its number, so renumbering
    // SourceKind would change the meaning of rows already stored.
    recording.details = QJsonObject{
        {QStringLiteral("source_kind"), static_cast<int>(settings.source.kind)},
        {QStringLiteral("source_id"), settings.source.id},
        {QStringLiteral("microphone"), settings.microphoneEnabled},
        {QStringLiteral("compression"), settings.compressionEnabled},
        {QStringLiteral("echoCancellation"),
         settings.microphoneEnabled && settings.echoCancellation},
        {QStringLiteral("noiseSuppression"),
         settings.microphoneEnabled && settings.noiseSuppression},
        {QStringLiteral("application_version"), QLatin1String(kVersion)},
    };
    if (settings.separateTracks)
        recording.details.insert(QStringLiteral("tracks"), true);
    // A library that cannot take the new call's row now would not describe
    // its file either: nothing starts until it can.
    if (!writer->flush()) {
        startFailed(tr("Не удалось начать запись: библиотека пока недоступна для записи."));
        return;
    }
    // Goes straight to the library and not through the writer, because the row must exist before
    // the recording does. A passing failure refuses the start with a message; any other is left to
    // the caller.
    try {
        library->insert(recording);
    } catch (const LibraryError& e) {
        if (!e.transient())
            throw;
        startFailed(tr("Не удалось начать запись: %1.").arg(LibraryWriter::reason(e)));
        return;
    }
    current = recording;

    panel->showDuration(0);
    // Set here without waiting for the worker, so that a second request arriving before its first
    // report finds the window busy.
    stateChanged(State::Starting);
    journal->refresh();

    // The lambda carries its own copies, so changes in the dialog do not reach a call that has
    // begun.
    QMetaObject::invokeMethod(
        worker, [w = worker, s = settings, path = current.path] { w->begin(s, path); });
}

// Hands the new state to the parts that show or use it and brings the row up to date. state is set
// first, because isIdle and the methods called from here read it. Only Paused and Recording change
// the row's status here; how the call ended is written by storeCompletion.
void Window::stateChanged(State next)
{
    const State previous = state;
    state = next;
    panel->setState(next);
    settingsDialog->setIdle(isIdle());
    // The recorder reports idle before its completion arrives; a call
    // started in between would take the finished one's place.
    detector->setRecorderIdle(isIdle() && current.id.isEmpty());
    remoteControl.setState(next);
    tray->setState(next);

    if (!current.id.isEmpty()) {
        if (next == State::Paused) {
            current.status = RecordingStatus::Paused;
            writer->event(current.id, QStringLiteral("pause"), QJsonObject());
            writer->update(current);
        } else if (next == State::Recording) {
            current.status = RecordingStatus::Recording;
            // Only a return from a pause is an event; the first Recording after Starting just
            // updates the row.
            if (previous == State::Paused)
                writer->event(current.id, QStringLiteral("resume"), QJsonObject());
            writer->update(current);
        }
    }
    // Carries out the stop that automaticCallEnded had to put off.
    if (next == State::Recording && stopWhenRecording) {
        stopWhenRecording = false;
        stopRecording();
    }
    // A start that failed never reached Recording; its postponed stop must not hit the next call.
    if (isIdle())
        stopWhenRecording = false;
    updateRecordingTitle();
    journal->selectionChanged();
}

// Used by recordingFinished and by the destructor. An empty error means Ready, any other text
// Failed, and the text is then kept both in the row's details and as an event. The row is written
// last, so that one update carries the path, the status and the error together.
void Window::storeCompletion(const QString& path, qint64 durationMs, const QString& error)
{
    current.path = path;
    current.durationMs = durationMs;
    current.ended = QDateTime::currentDateTimeUtc();
    current.status = error.isEmpty() ? RecordingStatus::Ready : RecordingStatus::Failed;
    if (current.id.isEmpty())
        return;
    if (!error.isEmpty()) {
        current.details.insert(QStringLiteral("error"), error);
        writer->event(current.id, QStringLiteral("error"),
                      QJsonObject{{QStringLiteral("message"), error}});
    }
    writer->update(current);
}

// Closes the books on a call: its outcome is stored, current is emptied, and only then do the
// panel, the journal and the notifications follow. The after-call command runs only for a call
// that ended without an error.
void Window::recordingFinished(const QString& path, qint64 durationMs, const QString& error)
{
    storeCompletion(path, durationMs, error);
    // Emptied before the error box below, whose own event loop lets other requests in: a call
    // started from there must not be mixed up with this one. The copy serves the after-call
    // command.
    const Recording finished = current;
    current = Recording();
    automaticFor.clear();
    if (finished.status == RecordingStatus::Ready)
        afterCall->run(settingsDialog->automation().afterCall, finished);
    panel->showDuration(durationMs);
    updateRecordingTitle();
    panel->callEnded(error.isEmpty() ? path : QString());
    journal->refresh();
    if (error.isEmpty())
        notifier.recordingSaved(path);
    else
        notifier.recordingFailed(error);
    if (!error.isEmpty())
        showError(error);
    // The second half of a close answered with Yes. The recorder is idle by now, so closeEvent no
    // longer asks about the recording.
    if (closeAfterStop) {
        close();
        return;
    }
    // Last: the next call may start from here, and must find the panel done
    // with this one.
    detector->setRecorderIdle(isIdle());
}

void Window::updateRecordingTitle()
{
    // The recorder turns idle before the call is cleared, so both are checked and the plain title
    // returns at the first of the two.
    if (!current.id.isEmpty() && !isIdle()) {
        QString title = current.title + QStringLiteral(" — ") + formatDuration(current.durationMs);
        if (state == State::Paused)
            title += tr(" — Пауза");
        setWindowTitle(title);
        tray->showCall(current.title, current.durationMs);
    } else {
        setWindowTitle(QStringLiteral("Tembrel"));
        tray->showCall(QString(), 0);
    }
}

// Returns only when the box is closed, while other events go on being handled.
void Window::showError(const QString& message)
{
    QMessageBox::warning(this, QStringLiteral("Tembrel"), message, QMessageBox::Ok);
}

void Window::showStatusMessage(const QString& message, int timeoutMs)
{
    // The status bar appears with its first message, not before.
    statusBar()->showMessage(message, timeoutMs);
}

// Decides in turn: hide in the tray during a call, ask about the call, ask about an export, and
// only then close. Ignoring the event keeps the application running.
void Window::closeEvent(QCloseEvent* event)
{
    // Hiding is ruled out when the user chose to quit, when a close already waits for the stop,
    // and when no tray icon could bring the window back.
    if (!isIdle() && !quitting && !closeAfterStop && tray->isShown() &&
        loadHideToTrayWhileRecording()) {
        hide();
        event->ignore();
        return;
    }
    if (!isIdle()) {
        const auto answer =
            QMessageBox::question(this, tr("Запись продолжается"),
                                  tr("Остановить запись, сохранить файл и закрыть приложение?"),
                                  QMessageBox::Yes | QMessageBox::No);
        // Even a Yes ignores this close: the file is still being finished, and recordingFinished
        // closes the window again when it is done.
        if (answer == QMessageBox::Yes) {
            closeAfterStop = true;
            QMetaObject::invokeMethod(worker, &RecorderWorker::stop);
        }
        event->ignore();
        return;
    }
    if (journal->isExporting()) {
        const auto answer = QMessageBox::question(this, tr("Экспорт продолжается"),
                                                  tr("Отменить экспорт и закрыть приложение?"),
                                                  QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
        journal->cancelExport();
    }
    // The other windows are closed along with this one, so that none stays open without it.
    updateNotice->cancel();
    journal->close();
    settingsDialog->close();
    event->accept();
}

} // namespace tb
