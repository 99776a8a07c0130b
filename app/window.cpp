#include "app/window.h"

#include "app/microphonepermission.h"
#include "capture/capturebackend.h"
#include "core/audioformat.h"
#include "core/settingsstore.h"
#include "core/texthelpers.h"
#include "library/library.h"
#include "recorder/recorderworker.h"
#include "update/updatedialog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryFile>
#include <QTimeZone>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

namespace tb {

namespace {

constexpr auto kVersion = TEMBREL_VERSION;
constexpr int kCatalogIntervalMs = 3000;
constexpr float kPlayerVolume = 0.8f;

std::function<void(const QString&)>& fatalHandler()
{
    static std::function<void(const QString&)> handler;
    return handler;
}

int levelPercent(float value)
{
    if (value < 0.0f)
        return 0;
    if (value > 1.0f)
        return 100;
    return static_cast<int>(value * 100.0f);
}

} // namespace

void Window::setFatalHandler(std::function<void(const QString&)> handler)
{
    fatalHandler() = std::move(handler);
}

void Window::fatal(const std::exception& e)
{
    const QString message = QString::fromUtf8(e.what());
    if (fatalHandler()) {
        fatalHandler()(message);
        return;
    }
    // Without a launch to report to, the failure must still end the run
    // rather than vanish inside the event dispatch.
    qCritical("%s", e.what());
    QCoreApplication::exit(1);
}

Window::Window(const QString& dataDir, std::chrono::milliseconds updateCheckDelay)
    : library(std::make_unique<Library>(QDir(dataDir).filePath(QStringLiteral("library.sqlite3")))),
      backend(makeCaptureBackend()), settings(loadSettings())
{
    library->markInterrupted();

    setWindowTitle(QStringLiteral("Tembrel"));
    setWindowIcon(QIcon(QStringLiteral(":/app-icon.png")));
    resize(740, 360);
    setMinimumSize(640, 340);

    buildUi();

    // Any value of the variable, the empty one included, turns the check off.
    if (loadUpdateCheckAtStartup() && !qEnvironmentVariableIsSet("TB_DISABLE_UPDATE_CHECK"))
        QTimer::singleShot(updateCheckDelay, Qt::CoarseTimer, this, [this] { updates.check(); });

    player.setAudioOutput(&audioOutput);
    audioOutput.setVolume(kPlayerVolume);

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
    connect(worker, &RecorderWorker::completed, this,
            guarded([this](const QString& path, qint64 durationMs, const QString& error) {
                recordingFinished(path, durationMs, error);
            }));
    recorderThread.start();

    connect(&exportJob, &ExportJob::progress, exportProgress, &QProgressBar::setValue);
    connect(&exportJob, &ExportJob::finished, this,
            guarded([this](bool success, const QString& message) {
                exportFinished(success, message);
            }));

    auto* catalogTimer = new QTimer(this);
    catalogTimer->setInterval(kCatalogIntervalMs);
    connect(catalogTimer, &QTimer::timeout, this, guarded([this] {
                if (isIdle())
                    refreshCatalog();
            }));
    catalogTimer->start();

    refreshCatalog();
    refreshLibrary();
    stateChanged(State::Idle);
}

Window::~Window()
{
    exportJob.cancel();
    if (recorderThread.isRunning()) {
        // The worker's completion report would be queued to a window that no
        // longer processes events; catch it on the recorder thread so that
        // the row still names the renamed file instead of a vanished .part.
        bool completedHere = false;
        QString finalPath;
        qint64 finalDurationMs = 0;
        QString finalError;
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
        QMetaObject::invokeMethod(worker, &RecorderWorker::stop, Qt::BlockingQueuedConnection);
        disconnect(finalReport);
        recorderThread.quit();
        recorderThread.wait();

        if (completedHere && !current.id.isEmpty()) {
            try {
                storeCompletion(finalPath, finalDurationMs, finalError);
            } catch (const std::exception&) {
                // Already on the way out, usually because the library failed:
                // the next start marks the row interrupted.
            }
        }
    }
}

void Window::buildUi()
{
    buildRecordingPanel();
    buildSettingsDialog();
    buildJournal();
    buildUpdates();

    QMenu* help = menuBar()->addMenu(QStringLiteral("Справка"));
    help->addAction(QStringLiteral("О программе"), this, [this] {
        QMessageBox::about(
            this, QStringLiteral("Tembrel"),
            QStringLiteral("Tembrel %1\nЗапись созвонов и локальная библиотека аудио.")
                .arg(QLatin1String(kVersion)));
    });
}

void Window::buildRecordingPanel()
{
    auto* central = new QWidget(this);
    centralLayout = new QVBoxLayout(central);
    centralLayout->setContentsMargins(22, 18, 22, 18);
    centralLayout->setSpacing(14);

    auto* header = new QHBoxLayout;
    auto* icon = new QLabel(central);
    icon->setPixmap(QIcon(QStringLiteral(":/app-icon.png")).pixmap(40, 40));
    auto* name = new QLabel(QStringLiteral("Tembrel"), central);
    name->setStyleSheet(QStringLiteral("font-size:25px;font-weight:650"));
    auto* openJournal = new QPushButton(QStringLiteral("Журнал"), central);
    openJournal->setObjectName(QStringLiteral("openJournal"));
    auto* openSettings = new QPushButton(QStringLiteral("Настройки"), central);
    openSettings->setObjectName(QStringLiteral("openSettings"));
    header->addWidget(icon);
    header->addWidget(name);
    header->addStretch();
    header->addWidget(openJournal);
    header->addWidget(openSettings);
    centralLayout->addLayout(header);

    auto* call = new QGroupBox(QStringLiteral("Созвон"), central);
    auto* callLayout = new QVBoxLayout(call);

    auto* row1 = new QHBoxLayout;
    titleEdit = new QLineEdit(call);
    titleEdit->setPlaceholderText(QStringLiteral("Название созвона — можно оставить пустым"));
    timerLabel = new QLabel(QStringLiteral("00:00:00"), call);
    timerLabel->setStyleSheet(
        QStringLiteral("font-size:30px;font-weight:600;font-family:monospace"));
    row1->addWidget(titleEdit);
    row1->addWidget(timerLabel);
    callLayout->addLayout(row1);

    auto* row2 = new QHBoxLayout;
    recordButton = new QPushButton(QStringLiteral("●  Начать запись"), call);
    recordButton->setObjectName(QStringLiteral("record"));
    pauseButton = new QPushButton(QStringLiteral("Пауза"), call);
    stopButton = new QPushButton(QStringLiteral("Остановить"), call);
    for (QPushButton* button : {recordButton, pauseButton, stopButton}) {
        button->setMinimumHeight(38);
        row2->addWidget(button);
    }
    row2->addStretch();
    statusLabel = new QLabel(QStringLiteral("Готов к записи"), call);
    row2->addWidget(statusLabel);
    callLayout->addLayout(row2);

    auto* row3 = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    microphoneLabel = new QLabel(QStringLiteral("Микрофон"), call);
    microphoneLabel->setWordWrap(true);
    microphoneLevel = new QProgressBar(call);
    microphoneLevel->setTextVisible(false);
    left->addWidget(microphoneLabel);
    left->addWidget(microphoneLevel);
    auto* right = new QVBoxLayout;
    systemLabel = new QLabel(QStringLiteral("Звук собеседников"), call);
    systemLabel->setWordWrap(true);
    systemLevel = new QProgressBar(call);
    systemLevel->setTextVisible(false);
    right->addWidget(systemLabel);
    right->addWidget(systemLevel);
    row3->addLayout(left);
    row3->addLayout(right);
    callLayout->addLayout(row3);

    centralLayout->addWidget(call);
    centralLayout->addStretch();
    setCentralWidget(central);

    connect(recordButton, &QPushButton::clicked, this, guarded([this] { startRecording(); }));
    connect(pauseButton, &QPushButton::clicked, this, [this] {
        if (state == State::Paused)
            QMetaObject::invokeMethod(worker, &RecorderWorker::resume);
        else
            QMetaObject::invokeMethod(worker, &RecorderWorker::pause);
    });
    connect(stopButton, &QPushButton::clicked, this,
            [this] { QMetaObject::invokeMethod(worker, &RecorderWorker::stop); });
    connect(openJournal, &QPushButton::clicked, this, guarded([this] {
                refreshLibrary();
                journal->show();
                journal->raise();
                journal->activateWindow();
            }));
    connect(openSettings, &QPushButton::clicked, this, [this] { settingsDialog->show(); });
}

void Window::began(const QDateTime& started)
{
    if (current.id.isEmpty())
        return;
    current.started = started;
    current.status = RecordingStatus::Recording;
    library->update(current);
    refreshLibrary();
}

void Window::progressReported(qint64 durationMs)
{
    timerLabel->setText(formatDuration(durationMs));
    current.durationMs = durationMs;
    current.ended = QDateTime::currentDateTimeUtc();
    if (!current.id.isEmpty())
        library->update(current);
    updateRecordingTitle();
}

void Window::levelsReported(float microphoneValue, float systemValue)
{
    microphoneLevel->setValue(levelPercent(microphoneValue));
    systemLevel->setValue(levelPercent(systemValue));
}

void Window::sourceReported(const QString& description, const QJsonObject& details)
{
    if (details.contains(QStringLiteral("microphone")))
        microphoneLabel->setText(description);
    else
        systemLabel->setText(description);
    if (!current.id.isEmpty())
        library->event(current.id, QStringLiteral("source"), details);
}

void Window::startRecording()
{
    if (!isIdle())
        return;
    savePreferences();

    if (settings.source.kind != SourceKind::SystemOutput && settings.source.id.isEmpty()) {
        showError(QStringLiteral("Выберите устройство или приложение в настройках"));
        return;
    }

    if (settings.microphoneEnabled) {
        switch (MicrophonePermission::status()) {
        case MicrophonePermission::Status::Undetermined:
            recordButton->setEnabled(false);
            MicrophonePermission::request(
                this, guarded([this](bool granted) {
                    recordButton->setEnabled(true);
                    if (granted)
                        startRecording();
                    else
                        showError(QStringLiteral("Разрешите доступ к микрофону в настройках "
                                                 "системы либо отключите микрофон в настройках "
                                                 "записи."));
                }));
            return;
        case MicrophonePermission::Status::Denied:
            showError(QStringLiteral("Доступ к микрофону запрещён. Разрешите его в настройках "
                                     "системы либо отключите микрофон."));
            return;
        case MicrophonePermission::Status::Granted:
            break;
        }
    }

    if (!QDir().mkpath(settings.directory)) {
        showError(QStringLiteral("Не удалось создать папку записей"));
        return;
    }
    QTemporaryFile probe(
        QDir(settings.directory).filePath(QStringLiteral(".tembrel-check-XXXXXX")));
    if (!probe.open()) {
        showError(QStringLiteral("Папка записей недоступна для записи"));
        return;
    }

    player.stop();

    Recording recording;
    recording.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    recording.started = QDateTime::currentDateTimeUtc();
    recording.timezone = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    recording.title = titleEdit->text().trimmed();
    if (recording.title.isEmpty())
        recording.title = QStringLiteral("Тембрел — ") +
                          QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy HH:mm"));
    recording.format = formatToText(settings.format);
    recording.status = RecordingStatus::Starting;
    const QString fileName =
        recording.started.toLocalTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) +
        QLatin1Char('_') + recording.id.left(8) + QLatin1Char('.') + recording.format +
        QLatin1String(kPartSuffix);
    recording.path = QDir(QDir(settings.directory).absolutePath()).filePath(fileName);
    recording.details = QJsonObject{
        {QStringLiteral("source_kind"), static_cast<int>(settings.source.kind)},
        {QStringLiteral("source_id"), settings.source.id},
        {QStringLiteral("microphone"), settings.microphoneEnabled},
        {QStringLiteral("compression"), settings.compressionEnabled},
        {QStringLiteral("application_version"), QLatin1String(kVersion)},
    };
    current = recording;

    library->insert(current);
    timerLabel->setText(QStringLiteral("00:00:00"));
    stateChanged(State::Starting);
    refreshLibrary();

    QMetaObject::invokeMethod(
        worker, [w = worker, s = settings, path = current.path] { w->begin(s, path); });
}

void Window::stateChanged(State next)
{
    const State previous = state;
    state = next;
    const bool idle = isIdle();
    recordButton->setEnabled(idle);
    titleEdit->setEnabled(idle);
    sourcesGroup->setEnabled(idle);
    const bool running = next == State::Recording || next == State::Paused;
    pauseButton->setEnabled(running);
    stopButton->setEnabled(running);
    pauseButton->setText(next == State::Paused ? QStringLiteral("Продолжить")
                                               : QStringLiteral("Пауза"));
    switch (next) {
    case State::Starting:
        statusLabel->setText(QStringLiteral("Подготовка…"));
        break;
    case State::Recording:
        statusLabel->setText(QStringLiteral("● Записываем"));
        break;
    case State::Paused:
        statusLabel->setText(QStringLiteral("На паузе"));
        break;
    case State::Finalizing:
        statusLabel->setText(QStringLiteral("Сохраняем…"));
        break;
    case State::Failed:
        statusLabel->setText(QStringLiteral("Запись завершена с ошибкой"));
        break;
    default:
        statusLabel->setText(QStringLiteral("Готов к записи"));
        break;
    }

    if (!current.id.isEmpty()) {
        if (next == State::Paused) {
            current.status = RecordingStatus::Paused;
            library->event(current.id, QStringLiteral("pause"), QJsonObject());
            library->update(current);
        } else if (next == State::Recording) {
            current.status = RecordingStatus::Recording;
            if (previous == State::Paused)
                library->event(current.id, QStringLiteral("resume"), QJsonObject());
            library->update(current);
        }
    }
    updateRecordingTitle();
    selectionChanged();
}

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
        library->event(current.id, QStringLiteral("error"),
                       QJsonObject{{QStringLiteral("message"), error}});
    }
    library->update(current);
}

void Window::recordingFinished(const QString& path, qint64 durationMs, const QString& error)
{
    storeCompletion(path, durationMs, error);
    current = Recording();
    timerLabel->setText(formatDuration(durationMs));
    updateRecordingTitle();
    microphoneLevel->setValue(0);
    systemLevel->setValue(0);
    refreshLibrary();
    if (!error.isEmpty())
        showError(error);
    if (closeAfterStop)
        close();
}

void Window::updateRecordingTitle()
{
    if (!current.id.isEmpty() && !isIdle()) {
        QString title = current.title + QStringLiteral(" — ") + formatDuration(current.durationMs);
        if (state == State::Paused)
            title += QStringLiteral(" — Пауза");
        setWindowTitle(title);
    } else {
        setWindowTitle(QStringLiteral("Tembrel"));
    }
}

void Window::showError(const QString& message)
{
    QMessageBox::warning(this, QStringLiteral("Tembrel"), message, QMessageBox::Ok);
}

void Window::closeEvent(QCloseEvent* event)
{
    if (!isIdle()) {
        const auto answer = QMessageBox::question(
            this, QStringLiteral("Запись продолжается"),
            QStringLiteral("Остановить запись, сохранить файл и закрыть приложение?"),
            QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::Yes) {
            closeAfterStop = true;
            QMetaObject::invokeMethod(worker, &RecorderWorker::stop);
        }
        event->ignore();
        return;
    }
    if (exportJob.isRunning()) {
        const auto answer =
            QMessageBox::question(this, QStringLiteral("Экспорт продолжается"),
                                  QStringLiteral("Отменить экспорт и закрыть приложение?"),
                                  QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
        exportJob.cancel();
    }
    updates.cancel();
    if (updateDialog)
        updateDialog->close();
    if (journal)
        journal->close();
    if (settingsDialog)
        settingsDialog->close();
    event->accept();
}

} // namespace tb
