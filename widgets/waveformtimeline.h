#pragma once

#include <QList>
#include <QSlider>
#include <QString>

#include <memory>

namespace tb {

class WaveformDecoder;

// The player's seek bar: a horizontal slider that draws the recording's waveform,
// whose peaks media's decoder delivers, and seeks wherever it is clicked.
class WaveformTimeline : public QSlider
{
    Q_OBJECT

public:
    explicit WaveformTimeline(QWidget* parent = nullptr);
    ~WaveformTimeline() override;

    void setAudioFile(const QString& path);
    void moveTo(double x);
    // The call's markers, drawn as ticks over the wave; durationMs places
    // them until the player has told the file's own length.
    void setMarkers(const QList<qint64>& positionsMs, qint64 durationMs);
    const QList<qint64>& markers() const { return markerPositions; }
    // Where a marker's tick is drawn, in the widget's coordinates.
    double markerX(int index) const;

    QString audioFile() const { return file; }
    const QList<float>& waveform() const { return peaks; }
    bool isLoading() const { return loading; }

signals:
    void waveformReady(bool ok);
    // A tick was clicked; the slider has moved to its marker already.
    void markerClicked(int index);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void deliver(const QString& path, const QList<float>& decoded, bool ok);
    qint64 markerSpan() const;
    int markerAt(double x, double y) const;

    // Also a Qt child, so its threads show among the widget's children.
    std::unique_ptr<WaveformDecoder> decoder;
    QString file;
    QList<float> peaks;
    QList<qint64> markerPositions;
    qint64 markerDurationMs = 0;
    bool loading = false;
};

} // namespace tb
