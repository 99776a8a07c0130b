/*
 * Feeds a LevelMeter known levels and checks it through its getters, the pixels of a grabbed image
 * and its accessibility interface. Levels are written in dBFS and turned into the linear values
 * that setLevel takes. The fixed width and Base colour make the drawing predictable, so the end of
 * the fill can be computed and compared. Each test builds its own meter, so no held peak carries
 * over from one to the next.
 */
#include "widgets/levelmeter.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QImage>
#include <QtTest>

#include <cmath>

using namespace tb;

namespace {

constexpr int kWidth = 413; // a 400-pixel bar beside the clip mark
const QColor kBase(0, 0, 255);

float linear(double db)
{
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

bool isRed(QRgb pixel)
{
    return qRed(pixel) > 180 && qGreen(pixel) < 80 && qBlue(pixel) < 80;
}

} // namespace

// The meter as it is drawn and as a screen reader reads it.
class LevelMeterTest : public QObject
{
    Q_OBJECT

    static std::unique_ptr<LevelMeter> makeMeter()
    {
        auto meter = std::make_unique<LevelMeter>(QStringLiteral("Микрофон"));
        QPalette palette = meter->palette();
        // fillEnd compares pixels with this exact colour, so the fill itself must not contain it.
        palette.setColor(QPalette::Base, kBase);
        meter->setPalette(palette);
        meter->resize(kWidth, meter->sizeHint().height());
        return meter;
    }

    // Where the coloured fill ends on the bar's middle row: the first pixel
    // of the empty bar's colour.
    static int fillEnd(LevelMeter& meter)
    {
        const QImage image = meter.grab().toImage();
        const QRect bar = meter.barRect();
        const int y = bar.center().y();
        // Starts one pixel in to step over the frame and stops at the first empty pixel, so a held
        // peak marker further right is not taken for the fill.
        for (int x = bar.left() + 1; x < bar.right(); ++x) {
            if (image.pixelColor(x, y) == kBase)
                return x;
        }
        return bar.right();
    }

private slots:
    void fillWidth_data()
    {
        QTest::addColumn<double>("db");
        QTest::addColumn<double>("share");
        // The rows expect a scale linear in dB from −60 to 0: share = (db + 60) / 60, so −6 gives
        // 54 / 60 = 0.9. Silence lies below the scale and is held at 0.
        QTest::newRow("-6 dBFS") << -6.0 << 0.9;
        QTest::newRow("-30 dBFS") << -30.0 << 0.5;
        QTest::newRow("-54 dBFS") << -54.0 << 0.1;
        QTest::newRow("full scale") << 0.0 << 1.0;
        QTest::newRow("silence") << -200.0 << 0.0;
    }

    // A loud moment first, so the held peak stands apart from the fill.
    void fillWidth()
    {
        QFETCH(double, db);
        QFETCH(double, share);
        const auto meter = makeMeter();
        QCOMPARE(meter->barRect().width(), 400);
        meter->setLevel(1.0F);
        meter->setLevel(linear(db));
        const QRect bar = meter->barRect();
        const int expected = bar.left() + static_cast<int>(std::lround(share * bar.width()));
        const int end = fillEnd(*meter);
        // The pixel of slack covers rounding and both ends of the scan: at full scale left + 400
        // is expected but fillEnd gives left + 399, and in silence left is expected but the scan
        // starts at left + 1.
        QVERIFY2(std::abs(end - expected) <= 1,
                 qPrintable(QStringLiteral("fill ends at %1, expected %2").arg(end).arg(expected)));
    }

    void clipMark_data()
    {
        QTest::addColumn<double>("db");
        QTest::addColumn<bool>("clipping");
        QTest::newRow("-0.5 dBFS") << -0.5 << true;
        // The limit itself counts as clipping, although its linear value, about 0.891, is rounded
        // to a float on the way.
        QTest::newRow("-1 dBFS") << -1.0 << true;
        QTest::newRow("over full scale") << 3.0 << true;
        QTest::newRow("-1.5 dBFS") << -1.5 << false;
        QTest::newRow("-6 dBFS") << -6.0 << false;
    }

    void clipMark()
    {
        QFETCH(double, db);
        QFETCH(bool, clipping);
        const auto meter = makeMeter();
        meter->setLevel(linear(db));
        QCOMPARE(meter->isClipping(), clipping);
        const QImage image = meter->grab().toImage();
        QCOMPARE(isRed(image.pixel(meter->clipRect().center())), clipping);
    }

    // The peak marker and the clip mark stay for a moment after the level
    // drops, then fall back even when no further level arrives.
    void peakHoldFallsBack()
    {
        const auto meter = makeMeter();
        meter->setLevel(linear(-0.5));
        meter->setLevel(0.0F);
        // Zero has no finite level in dB, so it must be held at kFloorDb.
        QCOMPARE(meter->levelDb(), LevelMeter::kFloorDb);
        QVERIFY(meter->peakDb() > -1.0F);
        QVERIFY(meter->isClipping());
        QTest::qWait(500);
        QVERIFY(meter->isClipping());
        // Polls with the event loop running, so the peak must fall without another setLevel; 8000
        // ms is the upper limit, not a fixed wait.
        QTRY_COMPARE_WITH_TIMEOUT(meter->peakDb(), LevelMeter::kFloorDb, 8000);
        QVERIFY(!meter->isClipping());
        QVERIFY(!isRed(meter->grab().toImage().pixel(meter->clipRect().center())));
    }

    void resetClearsAtOnce()
    {
        const auto meter = makeMeter();
        meter->setLevel(linear(-0.5));
        // No event loop runs before the checks, so the call itself must clear the peak.
        meter->reset();
        QCOMPARE(meter->peakDb(), LevelMeter::kFloorDb);
        QVERIFY(!meter->isClipping());
        // No fill and no peak marker left anywhere inside the frame.
        const QImage image = meter->grab().toImage();
        const QRect bar = meter->barRect();
        for (int x = bar.left() + 1; x < bar.right(); ++x)
            QCOMPARE(image.pixelColor(x, bar.center().y()), kBase);
        QVERIFY(!isRed(image.pixel(meter->clipRect().center())));
    }

    void accessibleText_data()
    {
        QTest::addColumn<double>("db");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<double>("number");
        QTest::newRow("-6 dBFS") << -6.0 << QStringLiteral("Микрофон: −6 дБ")
                                 << QStringLiteral("−6 дБ") << -6.0;
        // Text and number are both rounded to whole dB. In the next row −0.2 reads as 0 dB but
        // still reports overload, since clipping starts at −1.
        QTest::newRow("-23.4 dBFS")
            << -23.4 << QStringLiteral("Микрофон: −23 дБ") << QStringLiteral("−23 дБ") << -23.0;
        QTest::newRow("clipping") << -0.2 << QStringLiteral("Микрофон: 0 дБ, перегрузка")
                                  << QStringLiteral("0 дБ, перегрузка") << 0.0;
        // The text says that the level is below the scale, while the number stays at the reported
        // minimum of −60.
        QTest::newRow("silence") << -200.0 << QStringLiteral("Микрофон: ниже −60 дБ")
                                 << QStringLiteral("ниже −60 дБ") << -60.0;
    }

    void accessibleText()
    {
        QFETCH(double, db);
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(double, number);
        const auto meter = makeMeter();
        meter->setLevel(linear(db));
        // The interface belongs to Qt's accessibility cache, so the test does not delete it.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(meter.get());
        QVERIFY(accessible);
        QCOMPARE(accessible->role(), QAccessible::ProgressBar);
        QCOMPARE(accessible->text(QAccessible::Name), name);
        QCOMPARE(accessible->text(QAccessible::Value), value);
        QAccessibleValueInterface* values = accessible->valueInterface();
        QVERIFY(values);
        QCOMPARE(values->currentValue().toDouble(), number);
        QCOMPARE(values->minimumValue().toDouble(), -60.0);
        QCOMPARE(values->maximumValue().toDouble(), 0.0);
    }
};

QTEST_MAIN(LevelMeterTest)
#include "tst_levelmeter.moc"
