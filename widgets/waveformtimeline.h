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
    void deliver(const QString& path, const QList<float>& decoded, bool ok);

    // Also a Qt child, so its threads show among the widget's children.
    std::unique_ptr<WaveformDecoder> decoder;
    QString file;
    QList<float> peaks;
    bool loading = false;
};

} // namespace tb
