#include "capture/streamclock.h"
#include "core/engine.h"

#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace tb;

namespace {

constexpr qint64 kBlock = 480; // 10 ms at the engine's rate
constexpr qint64 kBlockNs = kBlock * kNsPerSecond / kEngineRate;
constexpr qint64 kStartNs = 5'000'000'000'000LL;

} // namespace

// A stream's blocks as a server hands them over, and the stamps they get.
class StreamClockTest : public QObject
{
    Q_OBJECT

private slots:
    // Blocks delivered late by a varying delay: the stamps follow the
    // count, the earliest arrival sets where, and none of the delay shows.
    void delayedArrivalsLeaveTheCount_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<double>("ppm"); // the device's clock against ours
        QTest::addColumn<double>("worstMs");

        QTest::newRow("random delay up to 15 ms") << "random" << 0.0 << 1.0;
        // pipewire-pulse: two fragments at once, once per 21 ms cycle.
        QTest::newRow("pairs once per cycle") << "pairs" << 0.0 << 0.5;
        // A program held up for 150 ms: the blocks wait and come at once.
        QTest::newRow("held up 150 ms") << "held" << 0.0 << 0.5;
        QTest::newRow("device 300 ppm slow") << "random" << -300.0 << 1.0;
        QTest::newRow("device 300 ppm fast") << "random" << 300.0 << 1.0;
    }

    void delayedArrivalsLeaveTheCount()
    {
        QFETCH(QString, pattern);
        QFETCH(double, ppm);
        QFETCH(double, worstMs);
        constexpr int kBlocks = 6000; // a minute
        StreamClock clock(kEngineRate);
        QRandomGenerator random(7);
        double worst = 0.0;
        qint64 heldUntil = 0;
        for (int b = 0; b < kBlocks; ++b) {
            // When the block's last sample was captured, on our clock.
            const double capturedNs =
                double(kStartNs) + double(b + 1) * double(kBlockNs) / (1.0 + ppm * 1e-6);
            qint64 delay = 0;
            qint64 waiting = 0;
            if (pattern == "random") {
                delay = b == 0 ? 0 : qint64(random.bounded(15'000'000));
            } else if (pattern == "pairs") {
                delay = b % 2 == 0 ? kBlockNs : 0;
            } else if (b >= 1000 && b < 1015) {
                // Held: each block of the stretch arrives with the last one.
                heldUntil = qint64(capturedNs) + (1015 - b - 1) * kBlockNs;
                delay = heldUntil - qint64(capturedNs);
                waiting = (1015 - b - 1) * kBlock;
            }
            const qint64 stamp = clock.stamp(qint64(capturedNs) + delay, kBlock, waiting, false);
            const double truth = capturedNs - double(kBlockNs) / (1.0 + ppm * 1e-6);
            if (b > 100)
                worst = std::max(worst, std::fabs(double(stamp) - truth) / 1e6);
        }
        qInfo("worst %.3f ms off the capture time", worst);
        QVERIFY2(worst <= worstMs, qPrintable(QString::number(worst)));
    }

    // A new stream's first arrival may bring audio captured well before it
    // (pipewire-pulse hands over a new stream's first cycles at once, one
    // fragment at a time): its first stamps are loose bounds, and the same
    // blocks stamped again after a short while of arrivals are on time.
    void firstStampsTakenAgainSettle()
    {
        constexpr int kBurst = 6;
        constexpr int kLaterBlocks = 15;
        constexpr qint64 kBurstLateNs = 2'000'000;
        StreamClock clock(kEngineRate);
        const qint64 burstAt = kStartNs + kBurst * kBlockNs + kBurstLateNs;
        std::vector<qint64> firstStamps;
        for (int b = 0; b < kBurst + kLaterBlocks; ++b) {
            const qint64 arrival = b < kBurst ? burstAt : kStartNs + (b + 1) * kBlockNs;
            firstStamps.push_back(clock.stamp(arrival, kBlock, 0, false));
        }
        QCOMPARE(clock.run(), quint64(1));
        QVERIFY2(firstStamps.front() - kStartNs > 40'000'000,
                 qPrintable(QString::number(firstStamps.front() - kStartNs)));
        for (int b = 0; b < kBurst; ++b) {
            const qint64 again = clock.stampOf(qint64(b) * kBlock);
            QVERIFY2(qAbs(again - (kStartNs + b * kBlockNs)) <= 1'000'000,
                     qPrintable(QStringLiteral("block %1: %2 ns off")
                                    .arg(b)
                                    .arg(again - (kStartNs + b * kBlockNs))));
        }
    }

    // After a pause in delivery that held nothing back, the audio of the
    // pause is lost: the stream starts anew at its own time. A pause whose
    // audio comes after it is no break.
    void pauseInDelivery_data()
    {
        QTest::addColumn<qint64>("pauseMs");
        QTest::addColumn<bool>("lost");
        QTest::newRow("server stopped for 6 s") << qint64(6000) << true;
        QTest::newRow("source gone for 300 ms") << qint64(300) << true;
        QTest::newRow("held 300 ms, nothing lost") << qint64(300) << false;
    }

    void pauseInDelivery()
    {
        QFETCH(qint64, pauseMs);
        QFETCH(bool, lost);
        StreamClock clock(kEngineRate);
        qint64 at = kStartNs;
        for (int b = 0; b < 200; ++b) {
            at += kBlockNs;
            clock.stamp(at, kBlock, 0, false);
        }
        const qint64 pauseNs = pauseMs * 1'000'000;
        const qint64 pausedBlocks = pauseNs / kBlockNs;
        at += pauseNs + kBlockNs;
        // The block captured right after the pause, on time; or the first
        // of the ones that waited out the pause, with the rest behind it.
        const qint64 first = lost ? clock.stamp(at, kBlock, 0, true)
                                  : clock.stamp(at, kBlock, pausedBlocks * kBlock, true);
        const qint64 expected = lost ? at - kBlockNs : at - kBlockNs - pauseNs;
        QCOMPARE(first / 1'000'000, expected / 1'000'000);
        // A stream started anew counts its blocks from a run of its own.
        QCOMPARE(clock.run(), quint64(lost ? 2 : 1));
    }
};

QTEST_GUILESS_MAIN(StreamClockTest)
#include "tst_streamclock.moc"
