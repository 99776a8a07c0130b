/*
 * Turns a slider into a seek bar that paints a recording's peaks with markers and the play
 * position on top. setAudioFile() starts the decoder, whose result comes back through deliver()
 * and is painted. Once a range is set, a left press, drag and release go through moveTo(), which
 * maps a pixel to a slider position, while a press on a marker's head jumps to that marker
 * instead. Before that, clicks don't seek, but markers can already be drawn from the duration
 * given with them.
 */
#include "widgets/waveformtimeline.h"

#include "media/waveformdecoder.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

#include <algorithm>
#include <cmath>

namespace tb {

namespace {

constexpr int kMinimumHeight = 76;
constexpr int kSingleStepMs = 1000;
constexpr int kPageStepMs = 10000;

constexpr qreal kMargin = 12;
constexpr qreal kAreaRadius = 7;
constexpr int kPlayedAlpha = 25;
// The exponent lifts quiet speech so it stays visible beside loud passages.
constexpr qreal kPeakExponent = 0.55;
constexpr qreal kPeakScale = 0.45;
constexpr qreal kMinimumHalf = 0.5;
constexpr qreal kPlayLineWidth = 2;
constexpr qreal kHandleDiameter = 10;
constexpr qreal kFocusInset = 2;
constexpr qreal kFocusRadius = 8;
constexpr qreal kTickWidth = 2;
constexpr qreal kTickHead = 5;
// A tick is narrow; a click this close to it still means the marker.
constexpr qreal kTickReach = 6;

} // namespace

WaveformTimeline::WaveformTimeline(QWidget* parent)
    : QSlider(Qt::Horizontal, parent), decoder(std::make_unique<WaveformDecoder>(this))
{
    setMinimumHeight(kMinimumHeight);
    // Without tracking, a drag moves only sliderPosition() and emits sliderMoved; value() follows
    // on release. That is why both signals are connected to a repaint below.
    setTracking(false);
    setRange(0, 0);
    setSingleStep(kSingleStepMs);
    setPageStep(kPageStepMs);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(tr("Звуковая волна и позиция воспроизведения"));
    setToolTip(tr("Нажмите на волну или перетащите бегунок для перемотки"));
    connect(this, &QSlider::sliderMoved, this, qOverload<>(&QWidget::update));
    connect(this, &QSlider::valueChanged, this, qOverload<>(&QWidget::update));
    connect(decoder.get(), &WaveformDecoder::finished, this, &WaveformTimeline::deliver);
}

// The decoder stops and waits for its threads before the widget goes.
WaveformTimeline::~WaveformTimeline() = default;

void WaveformTimeline::setAudioFile(const QString& path)
{
    // Setting the same path again does nothing, even after a failed decode; setting an empty path
    // in between makes it decode anew.
    if (path == file)
        return;
    file = path;
    peaks.clear();
    loading = !path.isEmpty();
    update();
    if (path.isEmpty())
        decoder->cancel();
    else
        decoder->decode(path);
}

void WaveformTimeline::deliver(const QString&, const QList<float>& decoded, bool ok)
{
    loading = false;
    // On failure the peaks stay empty, as setAudioFile() cleared them, and with loading off
    // paintEvent() shows the "unavailable" message.
    if (ok)
        peaks = decoded;
    update();
    emit waveformReady(ok);
}

void WaveformTimeline::moveTo(double x)
{
    // At a width of 824 the span is 800, so x = 412 gives p = 400, the middle of the range.
    // Positions in the margins or outside the widget clamp to the ends, and the minimum of 1 keeps
    // the span positive in a very narrow widget.
    const int span = std::max(1, width() - 2 * static_cast<int>(kMargin));
    const int p = std::clamp(static_cast<int>(x) - static_cast<int>(kMargin), 0, span);
    setSliderPosition(QStyle::sliderValueFromPosition(minimum(), maximum(), p, span, false));
    update();
}

void WaveformTimeline::setMarkers(const QList<qint64>& positionsMs, qint64 durationMs)
{
    markerPositions = positionsMs;
    markerDurationMs = durationMs;
    update();
}

qint64 WaveformTimeline::markerSpan() const
{
    // The slider's own range wins once it is set; the result is 0 or less while no length is
    // known, and markers then have no position.
    return maximum() > minimum() ? qint64(maximum()) - minimum() : markerDurationMs;
}

double WaveformTimeline::markerX(int index) const
{
    const qint64 span = markerSpan();
    if (index < 0 || index >= markerPositions.size() || span <= 0)
        return -1;
    const qreal width = this->width() - 2 * kMargin;
    // A marker at 15000 in a range of 0 to 60000 gives 0.25, so at a width of 824 its tick is at
    // 12 + 0.25 * 800 = 212. Markers beyond the length land on the edge.
    const qreal fraction =
        std::clamp(qreal(markerPositions.at(index) - minimum()) / qreal(span), qreal(0), qreal(1));
    return kMargin + fraction * width;
}

int WaveformTimeline::markerAt(double x, double y) const
{
    // Only the band of the ticks' heads: the rest of the wave still seeks
    // wherever it is clicked.
    if (y > kMargin + kTickHead * 2 + kTickReach)
        return -1;
    int best = -1;
    // The nearest tick within reach wins. On a tie the later index wins, which is also the one
    // painted on top: with ticks at 100 and 104, a click at 102 picks the second.
    double bestDistance = kTickReach;
    for (int i = 0; i < markerPositions.size(); ++i) {
        const double distance = std::fabs(markerX(i) - x);
        if (markerX(i) >= 0 && distance <= bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

void WaveformTimeline::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && isEnabled() && maximum() > minimum()) {
        const int marker = markerAt(event->position().x(), event->position().y());
        if (marker >= 0) {
            setFocus(Qt::MouseFocusReason);
            // Uses the marker's exact time, not the time under the pixel clicked. The slider isn't
            // set down, so moving the mouse afterwards doesn't start a drag. markerClicked comes
            // last, when the value is already in place, and is sent even if the value didn't
            // change.
            const int value =
                int(std::clamp<qint64>(markerPositions.at(marker), minimum(), maximum()));
            setSliderPosition(value);
            setValue(value);
            emit markerClicked(marker);
            event->accept();
            return;
        }
    }
    if (event->button() == Qt::LeftButton && isEnabled() && maximum() > minimum()) {
        setFocus(Qt::MouseFocusReason);
        setSliderDown(true);
        moveTo(event->position().x());
        event->accept();
        return;
    }
    QSlider::mousePressEvent(event);
}

void WaveformTimeline::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && isSliderDown()) {
        moveTo(event->position().x());
        setSliderDown(false);
        // Commits the position where the drag ended, since the moves left value() alone.
        setValue(sliderPosition());
        event->accept();
        return;
    }
    QSlider::mouseReleaseEvent(event);
}

void WaveformTimeline::mouseMoveEvent(QMouseEvent* event)
{
    // Only a press handled above sets the slider down, so plain hovering goes to the base class.
    if (isSliderDown()) {
        moveTo(event->position().x());
        event->accept();
        return;
    }
    QSlider::mouseMoveEvent(event);
}

void WaveformTimeline::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const QRectF area(kMargin, kMargin, width() - 2 * kMargin, height() - 2 * kMargin);
    const QPalette& colours = palette();
    const QColor accent = colours.color(isEnabled() ? QPalette::Highlight : QPalette::Mid);
    const QColor mid = colours.color(QPalette::Mid);
    const QColor base = colours.color(QPalette::Base);
    const QColor text = colours.color(QPalette::Text);

    painter.setPen(Qt::NoPen);
    painter.setBrush(base);
    painter.drawRoundedRect(area, kAreaRadius, kAreaRadius);

    const bool ranged = maximum() > minimum();
    qreal fraction = 0;
    if (ranged) {
        // Reads the position and not the value, so the play line follows the mouse during a drag.
        fraction = qreal(sliderPosition() - minimum()) / (qreal(maximum()) - minimum());
        fraction = std::clamp(fraction, qreal(0), qreal(1));
    }
    const qreal playX = area.x() + fraction * area.width();

    QColor played = accent;
    played.setAlpha(kPlayedAlpha);
    painter.fillRect(QRectF(area.x(), area.y(), playX - area.x(), area.height()), played);

    const qreal centre = area.y() + area.height() / 2;
    painter.setPen(QPen(mid, 1));
    painter.drawLine(QPointF(area.left(), centre), QPointF(area.left() + area.width(), centre));

    if (peaks.isEmpty()) {
        QString message;
        if (loading)
            message = tr("Загрузка звуковой волны…");
        else if (!file.isEmpty())
            message = tr("Звуковая волна недоступна");
        else
            message = tr("Выберите запись для прослушивания");
        painter.setPen(text);
        painter.drawText(area, Qt::AlignCenter, message);
    } else {
        const qsizetype columns = std::max<qsizetype>(1, static_cast<qsizetype>(area.width()));
        const qsizetype n = peaks.size();
        const QPen accentPen(accent, 1);
        const QPen midPen(mid, 1);
        bool accentSet = false;
        painter.setPen(midPen);
        for (qsizetype i = 0; i < columns; ++i) {
            // Each pixel column shows the loudest peak of its share: with 2000 peaks on 800
            // columns, column 0 takes peaks 0 and 1, and column 1 takes 2 to 4. With fewer peaks
            // than columns a share could be empty, so the end is pushed to at least one past the
            // start and neighbouring columns repeat a peak.
            const qsizetype start = i * n / columns;
            qsizetype end = (i + 1) * n / columns;
            end = std::min(std::max(end, start + 1), n);
            float v = 0;
            for (qsizetype k = start; k < end; ++k)
                v = std::max(v, peaks[k]);
            // In an area 100 pixels high a peak of 1.0 reaches 45 pixels each way, and 0.1 reaches
            // about 12.7 where a linear scale would give 4.5. Silence keeps a thin line.
            const qreal half = std::max(
                std::pow(qreal(v), kPeakExponent) * area.height() * kPeakScale, kMinimumHalf);
            const qreal x = area.x() + qreal(i);
            const bool isPlayed = playX >= x;
            // The pen changes only where the played part begins or ends, not for each column.
            if (isPlayed != accentSet) {
                painter.setPen(isPlayed ? accentPen : midPen);
                accentSet = isPlayed;
            }
            painter.drawLine(QPointF(x, centre - half), QPointF(x, centre + half));
        }
    }

    // Doesn't depend on the slider's range, so markers show as soon as their duration is known.
    // The same test in markerX() means no tick is drawn at its −1.
    if (!markerPositions.isEmpty() && markerSpan() > 0) {
        const QColor tick = colours.color(QPalette::LinkVisited);
        for (int i = 0; i < markerPositions.size(); ++i) {
            const qreal x = markerX(i);
            painter.setPen(QPen(tick, kTickWidth));
            painter.drawLine(QPointF(x, area.y()), QPointF(x, area.y() + area.height()));
            painter.setPen(Qt::NoPen);
            painter.setBrush(tick);
            const QPointF head[] = {QPointF(x - kTickHead, area.y()),
                                    QPointF(x + kTickHead, area.y()),
                                    QPointF(x, area.y() + kTickHead * 1.5)};
            painter.drawPolygon(head, 3);
        }
    }

    if (ranged) {
        painter.setPen(QPen(accent, kPlayLineWidth));
        painter.drawLine(QPointF(playX, area.y()), QPointF(playX, area.y() + area.height()));
        painter.setPen(Qt::NoPen);
        painter.setBrush(accent);
        painter.drawEllipse(QRectF(playX - kHandleDiameter / 2, area.y() - kHandleDiameter / 2,
                                   kHandleDiameter, kHandleDiameter));
    }

    // The base class's painting isn't called, so the keyboard focus has to be shown here.
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(accent, 1, Qt::DashLine));
        painter.drawRoundedRect(
            QRectF(kFocusInset, kFocusInset, width() - 2 * kFocusInset, height() - 2 * kFocusInset),
            kFocusRadius, kFocusRadius);
    }
}

} // namespace tb
