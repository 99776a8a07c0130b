#pragma once

#include "core/state.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace tb {

class LevelMeter;

// The main window's panel: the call's title, its timer, the record, pause and
// stop buttons, the recorder's status and each side's source and level. It
// shows what the window tells it and asks for everything else by signal.
class RecordingPanel : public QWidget
{
    Q_OBJECT

public:
    explicit RecordingPanel(QWidget* parent);

    // Places a notice below the call group.
    void addNotice(QWidget* notice);

    QString title() const;
    void setState(State state);
    void setRecordEnabled(bool enabled);
    void showDuration(qint64 durationMs);
    void showLevels(float microphone, float otherSide);
    // A call ended: meters back to silence, the title field emptied for the
    // next call, and where the file went (an empty path when nothing was saved).
    void callEnded(const QString& savedPath);
    // Whether the keyboard focus is in the title field, where keys type text.
    bool isEditingTitle() const;
    // The pause button's own action: pause while recording, resume while paused.
    void togglePause();
    void showMicrophoneSource(const QString& description);
    void showOtherSideSource(const QString& description);
    // Why the library does not take what the call reports; empty hides it.
    void showLibraryWarning(const QString& text);

signals:
    void recordRequested();
    void pauseRequested();
    void resumeRequested();
    void stopRequested();
    void markRequested();
    void journalRequested();
    void settingsRequested();

private:
    State state = State::Idle;
    QVBoxLayout* mainLayout = nullptr;
    QLineEdit* titleEdit = nullptr;
    QLabel* timerLabel = nullptr;
    QPushButton* recordButton = nullptr;
    QPushButton* pauseButton = nullptr;
    QPushButton* stopButton = nullptr;
    QPushButton* markButton = nullptr;
    QLabel* statusLabel = nullptr;
    QLabel* microphoneLabel = nullptr;
    QLabel* systemLabel = nullptr;
    QLabel* savedLabel = nullptr;
    QLabel* libraryWarning = nullptr;
    LevelMeter* microphoneLevel = nullptr;
    LevelMeter* systemLevel = nullptr;
};

} // namespace tb
