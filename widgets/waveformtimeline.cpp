#include "widgets/waveformtimeline.h"

#include "media/childprocess.h"
#include "media/ffmpeg.h"

#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QStyle>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tb {

namespace {

constexpr int kMinimumHeight = 76;
constexpr int kSingleStepMs = 1000;
constexpr int kPageStepMs = 10000;

constexpr int kStartTimeoutMs = 5000;
constexpr int kOutputWaitMs = 100;
constexpr int kKillTimeoutMs = 3000;
constexpr qint64 kReadChunk = 65536;
constexpr int kSampleBytes = 4;
// 10 ms at 48 kHz: fine enough for a short call, and merged pairwise for a long one.
constexpr qint64 kFirstBucket = 480;
constexpr qsizetype kMaxPeaks = 99999;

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

struct Decoded
{
    QList<float> peaks;
    bool ok = false;
    bool stopped = false;
};

void halve(QList<float>& peaks)
{
    const qsizetype half = peaks.size() / 2;
    for (qsizetype i = 0; i < half; ++i)
        peaks[i] = std::max(peaks[2 * i], peaks[2 * i + 1]);
    peaks.resize(half);
}

// Runs on a decoder thread: touches nothing but its own process and peak list.
Decoded decode(const QString& path)
{
    Decoded result;
    QThread* const self = QThread::currentThread();

    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setInputChannelMode(QProcess::ManagedInputChannel);
    dieWithParent(process);
    bool started = false;
    const QString program = ffmpegPath();
    if (!program.isEmpty()) {
        process.start(program,
                      {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                       QStringLiteral("error"), QStringLiteral("-nostdin"), QStringLiteral("-i"),
                       fileArgument(path), QStringLiteral("-map"), QStringLiteral("0:a:0"),
                       QStringLiteral("-vn"), QStringLiteral("-ac"), QStringLiteral("1"),
                       QStringLiteral("-ar"), QStringLiteral("48000"), QStringLiteral("-c:a"),
                       QStringLiteral("pcm_f32le"), QStringLiteral("-f"), QStringLiteral("f32le"),
                       QStringLiteral("pipe:1")});
        started = process.waitForStarted(kStartTimeoutMs);
    }

    QList<float>& peaks = result.peaks;
    peaks.reserve(kMaxPeaks + 1);
    float peak = 0;
    qint64 count = 0;
    qint64 bucket = kFirstBucket;
    // Room for a partial sample left over from the previous read.
    std::vector<char> buffer(kReadChunk + kSampleBytes);
    qint64 pending = 0;

    while (started) {
        if (self->isInterruptionRequested())
            break;
        if (process.bytesAvailable() == 0) {
            process.waitForReadyRead(kOutputWaitMs);
            if (process.bytesAvailable() == 0 && process.state() == QProcess::NotRunning)
                break;
        }
        const qint64 got = process.read(buffer.data() + pending, kReadChunk);
        if (got > 0) {
            const qint64 total = pending + got;
            const qint64 samples = total / kSampleBytes;
            const char* data = buffer.data();
            for (qint64 i = 0; i < samples; ++i) {
                const float sample = qFromLittleEndian<float>(data + i * kSampleBytes);
                if (std::isfinite(sample))
                    peak = std::max(peak, std::fabs(sample));
                if (++count == bucket) {
                    peaks.append(std::min(peak, 1.0f));
                    peak = 0;
                    count = 0;
                    if (peaks.size() > kMaxPeaks) {
                        halve(peaks);
                        bucket *= 2;
                    }
                }
            }
            pending = total - samples * kSampleBytes;
            std::copy_n(buffer.data() + samples * kSampleBytes, pending, buffer.data());
        }
        process.readAllStandardError();
    }

    if (self->isInterruptionRequested()) {
        process.kill();
        process.waitForFinished(kKillTimeoutMs);
        result.stopped = true;
        return result;
    }

    if (count > 0)
        peaks.append(std::min(peak, 1.0f));
    result.ok = started && process.exitStatus() == QProcess::NormalExit &&
                process.exitCode() == 0 && !peaks.isEmpty();
    if (!result.ok)
        peaks.clear();
    return result;
}

} // namespace

WaveformTimeline::WaveformTimeline(QWidget* parent) : QSlider(Qt::Horizontal, parent)
{
    setMinimumHeight(kMinimumHeight);
    setTracking(false);
    setRange(0, 0);
    setSingleStep(kSingleStepMs);
    setPageStep(kPageStepMs);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Звуковая волна и позиция воспроизведения"));
    setToolTip(QStringLiteral("Нажмите на волну или перетащите бегунок для перемотки"));
    connect(this, &QSlider::sliderMoved, this, qOverload<>(&QWidget::update));
    connect(this, &QSlider::valueChanged, this, qOverload<>(&QWidget::update));
}

WaveformTimeline::~WaveformTimeline()
{
    // The threads are our children: none may still run when QObject deletes them.
    for (QThread* decoder : std::as_const(decoders))
        decoder->requestInterruption();
    for (QThread* decoder : std::as_const(decoders))
        decoder->wait();
}

void WaveformTimeline::setAudioFile(const QString& path)
{
    if (path == file)
        return;
    file = path;
    ++generation;
    peaks.clear();
    loading = !path.isEmpty();
    for (QThread* decoder : std::as_const(decoders))
        decoder->requestInterruption();
    update();
    if (path.isEmpty())
        return;

    const quint64 current = generation;
    // The widget outlives every decoder (the destructor waits), so the pointer stays valid.
    QThread* decoder = QThread::create([this, path, current] {
        Decoded result = decode(path);
        if (result.stopped)
            return;
        QMetaObject::invokeMethod(
            this,
            [this, current, peaks = std::move(result.peaks), ok = result.ok] {
                deliver(current, peaks, ok);
            },
            Qt::QueuedConnection);
    });
    decoder->setParent(this);
    decoders.append(decoder);
    connect(decoder, &QThread::finished, this, [this, decoder] {
        decoders.removeOne(decoder);
        decoder->deleteLater();
    });
    decoder->start();
}

void WaveformTimeline::deliver(quint64 decodedGeneration, const QList<float>& decoded, bool ok)
{
    // A file that is no longer shown may finish after the one that replaced it.
    if (decodedGeneration != generation)
        return;
    loading = false;
    if (ok)
        peaks = decoded;
    update();
    emit waveformReady(ok);
}

void WaveformTimeline::moveTo(double x)
{
    const int span = std::max(1, width() - 2 * static_cast<int>(kMargin));
    const int p = std::clamp(static_cast<int>(x) - static_cast<int>(kMargin), 0, span);
    setSliderPosition(QStyle::sliderValueFromPosition(minimum(), maximum(), p, span, false));
    update();
}

void WaveformTimeline::mousePressEvent(QMouseEvent* event)
{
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
        setValue(sliderPosition());
        event->accept();
        return;
    }
    QSlider::mouseReleaseEvent(event);
}

void WaveformTimeline::mouseMoveEvent(QMouseEvent* event)
{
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
            message = QStringLiteral("Загрузка звуковой волны…");
        else if (!file.isEmpty())
            message = QStringLiteral("Звуковая волна недоступна");
        else
            message = QStringLiteral("Выберите запись для прослушивания");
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
            const qsizetype start = i * n / columns;
            qsizetype end = (i + 1) * n / columns;
            end = std::min(std::max(end, start + 1), n);
            float v = 0;
            for (qsizetype k = start; k < end; ++k)
                v = std::max(v, peaks[k]);
            const qreal half = std::max(
                std::pow(qreal(v), kPeakExponent) * area.height() * kPeakScale, kMinimumHalf);
            const qreal x = area.x() + qreal(i);
            const bool isPlayed = playX >= x;
            if (isPlayed != accentSet) {
                painter.setPen(isPlayed ? accentPen : midPen);
                accentSet = isPlayed;
            }
            painter.drawLine(QPointF(x, centre - half), QPointF(x, centre + half));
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

    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(accent, 1, Qt::DashLine));
        painter.drawRoundedRect(
            QRectF(kFocusInset, kFocusInset, width() - 2 * kFocusInset, height() - 2 * kFocusInset),
            kFocusRadius, kFocusRadius);
    }
}

} // namespace tb
