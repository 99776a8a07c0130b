#pragma once

#include <QAudioOutput>
#include <QList>
#include <QMediaPlayer>
#include <QWidget>

class QLabel;
class QPushButton;

namespace tb {

class WaveformTimeline;

// The journal's player: the waveform timeline, play, pause, and the two ten
// second jumps, over the recording the journal has selected.
class PlaybackPanel : public QWidget
{
    Q_OBJECT

public:
    explicit PlaybackPanel(QWidget* parent);
    ~PlaybackPanel() override;

    // The selected recording's file, empty when nothing is selected or the
    // selection is the call being recorded; the player runs only while the
    // recorder is idle.
    void select(const QString& path, bool recorderIdle);
    void play();
    void pause();
    void stop();
    // Lets go of the file, so that it can be deleted.
    void release();
    void setMarkers(const QList<qint64>& positionsMs, qint64 durationMs);
    // Moves playback to a place in the file, where it can seek.
    void seekTo(qint64 positionMs);

signals:
    void statusMessage(const QString& message, int timeoutMs);
    void markerClicked(int index);

private:
    void updateControls();
    void seekBy(qint64 deltaMs);
    void positionChanged(qint64 position);
    void durationChanged(qint64 duration);
    void showPosition(qint64 position, qint64 duration);

    QMediaPlayer player;
    QAudioOutput audioOutput;
    QString path;
    bool idle = true;

    WaveformTimeline* waveform = nullptr;
    QPushButton* backButton = nullptr;
    QPushButton* playButton = nullptr;
    QPushButton* pauseButton = nullptr;
    QPushButton* forwardButton = nullptr;
    QLabel* positionLabel = nullptr;
};

} // namespace tb
