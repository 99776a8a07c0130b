#pragma once

#include <QList>
#include <QSlider>
#include <QString>

class QThread;

namespace tb {

// The player's seek bar: a horizontal slider that draws the recording's waveform,
// decoded in the background by ffmpeg, and seeks wherever it is clicked.
class WaveformTimeline : public QSlider
{
    Q_OBJECT

public:
    explicit WaveformTimeline(QWidget* parent = nullptr);
    ~WaveformTimeline() override;

    void setAudioFile(const QString& path);
    void moveTo(double x);

    QString audioFile() const { return file; }
    const QList<float>& waveform() const { return peaks; }
    bool isLoading() const { return loading; }

signals:
    void waveformReady(bool ok);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void deliver(quint64 decodedGeneration, const QList<float>& decoded, bool ok);

    QString file;
    QList<float> peaks;
    QList<QThread*> decoders;
    quint64 generation = 0;
    bool loading = false;
};

} // namespace tb
