/*
 * Shows an audio level as a bar in dB with a held peak, and reports the same level to screen
 * readers. Each new peak enters through setLevel(), which either raises the held peak or starts a
 * timer whose fall() lowers it until it meets the level. Painting and the texts only read that
 * state. Whatever changes it takes the old text first, then repaints and calls announce(), which
 * compares the old text with the new one.
 */
#include "widgets/levelmeter.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace tb {

namespace {

// The peak stays put for this long after it was last reached, then falls: a 40 ms tick lowers it
// by 20 * 0.04 = 0.8 dB.
constexpr int kHoldMs = 1500;
constexpr float kFallDbPerSecond = 20.0F;
constexpr int kFallTickMs = 40;
constexpr float kMsPerSecond = 1000.0F;

constexpr int kBarHeight = 10;
constexpr int kClipWidth = 10;
constexpr int kClipGap = 3;
constexpr int kTickLength = 3;
constexpr int kScaleGap = 1;
constexpr int kPeakLineWidth = 2;
constexpr qreal kScaleFontFactor = 0.8;
constexpr int kLabelSpacing = 4;
constexpr int kPreferredWidth = 220;
constexpr int kMinimumWidth = 90;

// Colour zones of the bar: plenty of headroom, getting loud.
constexpr float kLoudDb = -18.0F;
const QColor kNormalColor(46, 160, 67);
const QColor kLoudColor(224, 176, 0);
const QColor kClipColor(220, 30, 30);

constexpr float kScaleTicks[] = {-60.0F, -50.0F, -40.0F, -30.0F, -20.0F,
                                 -10.0F, -6.0F,  -3.0F,  0.0F};
// Must stay in ascending order, because paintEvent() walks it backwards to place the loud end
// first.
constexpr float kScaleLabels[] = {-60.0F, -40.0F, -20.0F, -10.0F, -6.0F, -3.0F, 0.0F};

const QChar kMinus(0x2212);

QString dbNumber(int db)
{
    return db < 0 ? kMinus + QString::number(-db) : QString::number(db);
}

QFont scaleFont(const QFont& base)
{
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * kScaleFontFactor);
    return font;
}

// The meter as a screen reader sees it: a progress indicator whose name and
// value carry the level in dB.
class LevelMeterAccessible : public QAccessibleWidget, public QAccessibleValueInterface
{
public:
    explicit LevelMeterAccessible(LevelMeter* meter)
        : QAccessibleWidget(meter, QAccessible::ProgressBar)
    {}

    // Qt finds the value methods below through this call. The explicit cast matters: with two base
    // classes the value interface has its own address inside the object, which a plain void* would
    // lose.
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text role) const override
    {
        switch (role) {
        case QAccessible::Name:
            return meter()->label() + QStringLiteral(": ") + meter()->levelText();
        case QAccessible::Value:
            return meter()->levelText();
        default:
            return QAccessibleWidget::text(role);
        }
    }

    QVariant currentValue() const override
    {
        return static_cast<double>(std::lround(meter()->levelDb()));
    }
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return 0.0; }
    QVariant minimumValue() const override { return static_cast<double>(LevelMeter::kFloorDb); }
    QVariant minimumStepSize() const override { return 1.0; }

private:
    LevelMeter* meter() const { return static_cast<LevelMeter*>(widget()); }
};

// Returning null leaves other objects to Qt's remaining factories. The class name check is what
// makes the downcast valid.
QAccessibleInterface* accessibleFactory(const QString& className, QObject* object)
{
    if (className == QLatin1String(LevelMeter::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new LevelMeterAccessible(static_cast<LevelMeter*>(object));
    return nullptr;
}

} // namespace

LevelMeter::LevelMeter(const QString& label, QWidget* parent) : QWidget(parent), name(label)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(&accessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled)

    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    fallTimer.setInterval(kFallTickMs);
    connect(&fallTimer, &QTimer::timeout, this, &LevelMeter::fall);
}

void LevelMeter::setLevel(float linearPeak)
{
    const QString previousText = levelText();
    // Zero has no logarithm, so it becomes minus infinity, which the clamp turns into −60. For
    // example, 0.5 gives about −6 dB, and 2.0 gives about +6, cut to 0. belowFloor is taken before
    // the clamp hides the difference.
    const float db = linearPeak > 0.0F ? 20.0F * std::log10(linearPeak) : -HUGE_VALF;
    belowFloor = db < kFloorDb;
    level = std::clamp(db, kFloorDb, 0.0F);
    // A level equal to the peak restarts the hold too. A lower level leaves a running timer alone,
    // so frequent calls don't disturb the time that fall() measures.
    if (level >= peak) {
        peak = level;
        peakAge.start();
        fallTimer.stop();
    } else if (!fallTimer.isActive()) {
        sinceFall.start();
        fallTimer.start();
    }
    update();
    announce(previousText);
}

void LevelMeter::reset()
{
    const QString previousText = levelText();
    // peakAge needs no reset: with the peak at the floor, the next setLevel() is at least as high
    // and restarts it.
    fallTimer.stop();
    level = kFloorDb;
    peak = kFloorDb;
    belowFloor = true;
    update();
    announce(previousText);
}

// Runs while the held peak is above the level, also when no level arrives any
// more (a pause reports silence once), so the marker never sticks.
void LevelMeter::fall()
{
    // Restarted on every tick, also during the hold, so the first step after it covers one tick
    // and not the whole 1500 ms, which would drop the peak by 30 dB. Measured time keeps the rate
    // even when ticks come late.
    const float elapsedSeconds = static_cast<float>(sinceFall.restart()) / kMsPerSecond;
    if (!peakAge.isValid() || peakAge.elapsed() < kHoldMs)
        return;
    // The level doesn't change here, but the text can: it loses the clipping note once the peak
    // sinks below the clip limit.
    const QString previousText = levelText();
    peak = std::max(level, peak - kFallDbPerSecond * elapsedSeconds);
    if (peak <= level)
        fallTimer.stop();
    update();
    announce(previousText);
}

void LevelMeter::announce(const QString& previousText)
{
    if (!QAccessible::isActive() || levelText() == previousText)
        return;
    QAccessibleValueChangeEvent event(this, static_cast<double>(std::lround(level)));
    QAccessible::updateAccessibility(&event);
}

QString LevelMeter::levelText() const
{
    QString text = belowFloor ? tr("ниже ") + dbNumber(static_cast<int>(kFloorDb)) + tr(" дБ")
                              : dbNumber(static_cast<int>(std::lround(level))) + tr(" дБ");
    // This follows the held peak, so a reading of −20 dB can still carry the note for a while.
    if (isClipping())
        text += tr(", перегрузка");
    return text;
}

double LevelMeter::fraction(float db)
{
    // For example, −18 dB gives (−18 + 60) / 60 = 0.7.
    return static_cast<double>((std::clamp(db, kFloorDb, 0.0F) - kFloorDb) / -kFloorDb);
}

QRect LevelMeter::barRect() const
{
    return QRect(0, 0, std::max(0, width() - kClipWidth - kClipGap), kBarHeight);
}

QRect LevelMeter::clipRect() const
{
    return QRect(width() - kClipWidth, 0, kClipWidth, kBarHeight);
}

QSize LevelMeter::sizeHint() const
{
    const QFontMetrics metrics(scaleFont(font()));
    return QSize(kPreferredWidth, kBarHeight + kScaleGap + kTickLength + metrics.height());
}

QSize LevelMeter::minimumSizeHint() const
{
    return QSize(kMinimumWidth, sizeHint().height());
}

void LevelMeter::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect bar = barRect();
    const auto xOf = [&bar](float db) {
        return bar.left() + static_cast<int>(std::lround(fraction(db) * bar.width()));
    };

    painter.fillRect(bar, palette().base());
    // These positions are exclusive ends: on a bar 207 pixels wide −18 dB gives 145, so the normal
    // colour fills pixels 0 to 144 and the loud one starts at 145. QRect's corner points are
    // inclusive, hence the −1.
    const int levelX = xOf(level);
    const int loudX = xOf(kLoudDb);
    if (levelX > bar.left())
        painter.fillRect(
            QRect(QPoint(bar.left(), bar.top()), QPoint(std::min(levelX, loudX) - 1, bar.bottom())),
            kNormalColor);
    if (levelX > loudX)
        painter.fillRect(QRect(QPoint(loudX, bar.top()), QPoint(levelX - 1, bar.bottom())),
                         kLoudColor);
    if (peak > kFloorDb && peak > level) {
        // At 0 dB xOf() gives one past the bar, so the marker is pulled back to keep its full
        // width inside.
        const int peakX = std::min(xOf(peak), bar.right() + 1 - kPeakLineWidth);
        painter.fillRect(QRect(peakX, bar.top(), kPeakLineWidth, bar.height()),
                         palette().windowText());
    }
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(bar.adjusted(0, 0, -1, -1));

    const QRect clip = clipRect();
    if (isClipping())
        painter.fillRect(clip, kClipColor);
    else
        painter.fillRect(clip, palette().button());
    painter.setPen(isClipping() ? kClipColor.darker() : palette().color(QPalette::Mid));
    painter.drawRect(clip.adjusted(0, 0, -1, -1));

    // The scale: a tick for each mark, and the labels that fit, placed from 0
    // leftwards so the loud end is always labelled.
    painter.setPen(palette().color(QPalette::WindowText));
    const int tickTop = bar.bottom() + 1 + kScaleGap;
    for (const float db : kScaleTicks) {
        const int x = std::min(xOf(db), bar.right());
        painter.drawLine(x, tickTop, x, tickTop + kTickLength - 1);
    }
    painter.setFont(scaleFont(font()));
    const QFontMetrics metrics(painter.font());
    const int textTop = tickTop + kTickLength;
    // The left edge of the last label drawn. A label that comes too close to it is skipped without
    // moving the edge, so the next mark still gets its chance. The first label, 0, fits because
    // the clip mark and its gap leave 13 pixels to its right.
    int freeRight = width();
    for (auto it = std::rbegin(kScaleLabels); it != std::rend(kScaleLabels); ++it) {
        const QString text = dbNumber(static_cast<int>(*it));
        const int textWidth = metrics.horizontalAdvance(text);
        const int left = std::clamp(xOf(*it) - textWidth / 2, 0, bar.right() + 1 - textWidth);
        if (left + textWidth + kLabelSpacing > freeRight)
            continue;
        painter.drawText(QRect(left, textTop, textWidth, metrics.height()), Qt::AlignCenter, text);
        freeRight = left;
    }
}

} // namespace tb
