#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace tb {

// A horizontal level meter in dBFS: the bar spans −60 to 0 dB on a linear dB
// scale, a marker holds the last peak for a moment and then falls back, and a
// red mark at the end lights while the held peak is at or above −1 dBFS. The
// scale under the bar gives the dB values. Screen readers get the level in dB
// as the meter's name and value ("Микрофон: −6 дБ").
class LevelMeter : public QWidget
{
    Q_OBJECT

public:
    static constexpr float kFloorDb = -60.0F;
    static constexpr float kClipDb = -1.0F;
    // A sample of exactly −1 dBFS, stored as a float, may come back a hair
    // below it; far less than anyone can hear.
    static constexpr float kDbTolerance = 1e-3F;

    explicit LevelMeter(const QString& label, QWidget* parent = nullptr);

    // The peak of the latest block as an absolute sample value (1.0 = full scale).
    void setLevel(float linearPeak);
    // Silence at once, the held peak and the clip mark included (a recording ended).
    void reset();

    // The shown level and the held peak in dB, at least kFloorDb and at most 0.
    float levelDb() const { return level; }
    float peakDb() const { return peak; }
    bool isClipping() const { return peak >= kClipDb - kDbTolerance; }

    QString label() const { return name; }
    // "−6 дБ", "ниже −60 дБ" for silence, with "перегрузка" while clipping.
    QString levelText() const;

    // Where the bar from kFloorDb to 0 and the clip mark are drawn.
    QRect barRect() const;
    QRect clipRect() const;
    // The bar's share, from 0 to 1, that a level in dB fills.
    static double fraction(float db);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void fall();
    void announce(const QString& previousText);

    QString name;
    float level = kFloorDb;
    float peak = kFloorDb;
    bool belowFloor = true;
    QElapsedTimer peakAge;
    QElapsedTimer sinceFall;
    QTimer fallTimer;
};

} // namespace tb
