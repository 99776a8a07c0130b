#pragma once

#include "core/catalog.h"
#include "core/recording.h"
#include "core/settings.h"
#include "core/state.h"
#include "media/exportjob.h"
#include "update/updateclient.h"

#include <QAudioOutput>
#include <QMainWindow>
#include <QMediaPlayer>
#include <QThread>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTextEdit;
class QVBoxLayout;

namespace tb {

class CaptureBackend;
class Library;
class RecorderWorker;
class UpdateDialog;
class WaveformTimeline;

// The application's orchestrator: owns the library, the recorder thread and
// everything the user sees, and writes every report of the recorder into the
// library so that it still describes a recording if the process dies.
class Window : public QMainWindow
{
public:
    explicit Window(const QString& dataDir,
                    std::chrono::milliseconds updateCheckDelay = std::chrono::seconds(5));
    ~Window() override;

    // A library failure inside an event handler cannot travel through Qt's
    // event dispatch; handlers hand it to this callback, which ends the
    // application with the launch's critical box.
    static void setFatalHandler(std::function<void(const QString&)> handler);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Wraps a handler so that a library exception ends the application.
    template <typename F> auto guarded(F f)
    {
        return [this, f](auto&&... args) {
            try {
                // Signals may carry more arguments than the handler takes.
                if constexpr (std::is_invocable_v<F, decltype(args)...>)
                    f(std::forward<decltype(args)>(args)...);
                else
                    f();
            } catch (const std::exception& e) {
                fatal(e);
            }
        };
    }
    void fatal(const std::exception& e);

    void buildUi();
    void buildRecordingPanel();
    void buildSettingsDialog();
    void buildJournal();

    // Recording panel and lifecycle.
    void stateChanged(State next);
    void startRecording();
    void recordingFinished(const QString& path, qint64 durationMs, const QString& error);
    // Writes a completed recording's outcome into current and its row.
    void storeCompletion(const QString& path, qint64 durationMs, const QString& error);
    void updateRecordingTitle();
    void showError(const QString& message);
    void began(const QDateTime& started);
    void progressReported(qint64 durationMs);
    void levelsReported(float microphoneLevel, float systemLevel);
    void sourceReported(const QString& description, const QJsonObject& details);

    // Settings dialog.
    void refreshCatalog();
    void savePreferences();

    // Journal and playback.
    void buildJournalActions(QVBoxLayout* layout);
    void buildPlayback(QVBoxLayout* layout);
    void connectPlayback();
    void refreshLibrary();
    void selectionChanged();
    const Recording* selected() const;
    bool isInProgress(const Recording& recording) const;
    void openSelectedFolder();
    void recoverSelected();
    void exportSelected();
    void renameSelected();
    void deleteSelected();
    void exportFinished(bool success, const QString& message);
    void showExportProgress(bool visible);
    void playSelected();
    void updatePlaybackControls();
    void seekPlayback(qint64 deltaMs);
    void playerPositionChanged(qint64 position);
    void playerDurationChanged(qint64 duration);
    void showPosition(qint64 position, qint64 duration);

    bool isIdle() const { return state == State::Idle || state == State::Failed; }

    std::unique_ptr<Library> library;
    std::unique_ptr<CaptureBackend> backend;
    Settings settings;
    Catalog catalog;
    QThread recorderThread;
    RecorderWorker* worker = nullptr;
    ExportJob exportJob;
    QMediaPlayer player;
    QAudioOutput audioOutput;
    QList<Recording> recordings;
    Recording current;
    State state = State::Idle;
    bool updatingUi = false;
    bool closeAfterStop = false;
    bool recovering = false;
    Recording recovery;
    QString recoveryTarget;

    // Recording panel.
    QLineEdit* titleEdit = nullptr;
    QLabel* timerLabel = nullptr;
    QPushButton* recordButton = nullptr;
    QPushButton* pauseButton = nullptr;
    QPushButton* stopButton = nullptr;
    QLabel* statusLabel = nullptr;
    QLabel* microphoneLabel = nullptr;
    QLabel* systemLabel = nullptr;
    QProgressBar* microphoneLevel = nullptr;
    QProgressBar* systemLevel = nullptr;
    QVBoxLayout* centralLayout = nullptr;

    // Settings dialog.
    QDialog* settingsDialog = nullptr;
    QGroupBox* sourcesGroup = nullptr;
    QComboBox* sourceKindCombo = nullptr;
    QComboBox* sourceCombo = nullptr;
    QCheckBox* microphoneCheck = nullptr;
    QComboBox* microphoneCombo = nullptr;
    QCheckBox* compressionCheck = nullptr;
    QComboBox* formatCombo = nullptr;
    QLineEdit* folderEdit = nullptr;

    // Journal window and playback.
    QDialog* journal = nullptr;
    QLineEdit* searchEdit = nullptr;
    QCheckBox* dateCheck = nullptr;
    QDateEdit* dateEdit = nullptr;
    QTableWidget* table = nullptr;
    QPushButton* exportButton = nullptr;
    QPushButton* recoverButton = nullptr;
    QPushButton* renameButton = nullptr;
    QPushButton* openFolderButton = nullptr;
    QPushButton* deleteButton = nullptr;
    QProgressBar* exportProgress = nullptr;
    QPushButton* cancelExportButton = nullptr;
    QTextEdit* detailsView = nullptr;
    QPushButton* playButton = nullptr;
    QPushButton* playbackPauseButton = nullptr;
    QPushButton* backButton = nullptr;
    QPushButton* forwardButton = nullptr;
    QLabel* positionLabel = nullptr;
    WaveformTimeline* waveform = nullptr;

    // Self-update; last, so they go first.
    void buildUpdates();
    bool canInstall() const;
    QPushButton* updateNotice = nullptr;
    UpdateClient updates;
    UpdateDialog* updateDialog = nullptr;
};

} // namespace tb
