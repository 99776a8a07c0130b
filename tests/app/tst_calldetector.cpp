#include "app/calldetector.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

using namespace tb;

namespace {

constexpr int kStartDelayMs = 150;
constexpr int kStopDelayMs = 250;
// Both clocks count whole milliseconds.
constexpr int kClockGrainMs = 1;
// Far beyond either delay, for a loaded machine.
constexpr int kDeadlineMs = 10000;

const QString kCall = QStringLiteral("app:call");
const QString kOther = QStringLiteral("app:other");
const QString kPlayer = QStringLiteral("app:player");
const QString kDictation = QStringLiteral("app:dictation");

Device device(const QString& id)
{
    return Device{id, id.mid(4).toUpper()};
}

// A catalog in which `playing` play and `recording` record.
Catalog catalog(const QStringList& playing, const QStringList& recording)
{
    Catalog next;
    next.connected = true;
    for (const QString& id : playing)
        next.applications << device(id);
    for (const QString& id : recording)
        next.recorders << device(id);
    return next;
}

Automation rules(const QStringList& applications = {})
{
    Automation automation;
    automation.enabled = true;
    automation.applications = applications;
    automation.startDelayMs = kStartDelayMs;
    automation.stopDelayMs = kStopDelayMs;
    return automation;
}

} // namespace

// The detector alone, fed catalogs by hand and told the recorder's state as
// the window would tell it.
class CallDetectorTest : public QObject
{
    Q_OBJECT

    // What the window does with a start: records (busy) and follows it.
    static void acceptStarts(CallDetector& detector)
    {
        QObject::connect(&detector, &CallDetector::callStarted, &detector,
                         [&detector](const QString& id) {
                             detector.setRecorderIdle(false);
                             detector.follow(id);
                         });
    }

private slots:
    void startsAfterTheDelayAndEndsAfterTheRecordStreamWent()
    {
        CallDetector detector;
        detector.setRules(rules());
        acceptStarts(detector);
        QSignalSpy started(&detector, &CallDetector::callStarted);
        QSignalSpy ended(&detector, &CallDetector::callEnded);

        QElapsedTimer clock;
        clock.start();
        detector.catalogChanged(catalog({kCall}, {kCall}));
        QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, kDeadlineMs);
        QVERIFY(clock.elapsed() >= kStartDelayMs - kClockGrainMs);
        QCOMPARE(started.at(0).at(0).toString(), kCall);
        QCOMPARE(started.at(0).at(1).toString(), QStringLiteral("CALL"));
        QVERIFY(started.at(0).at(2).toString().contains(QStringLiteral("CALL")));
        QCOMPARE(detector.followed(), kCall);

        // Playback alone going does not end a call; nor does the record
        // stream leaving for less than the delay.
        detector.catalogChanged(catalog({}, {kCall}));
        detector.catalogChanged(catalog({}, {}));
        detector.catalogChanged(catalog({kCall}, {kCall}));
        clock.restart();
        detector.catalogChanged(catalog({kCall}, {}));
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, kDeadlineMs);
        QVERIFY(clock.elapsed() >= kStopDelayMs - kClockGrainMs);
        QCOMPARE(ended.at(0).at(0).toString(), kCall);
        QCOMPARE(started.size(), 1);

        detector.setRecorderIdle(true);
        QVERIFY(detector.followed().isEmpty());
        // The next call of the same application is a call of its own.
        detector.catalogChanged(catalog({kCall}, {kCall}));
        QTRY_COMPARE_WITH_TIMEOUT(started.size(), 2, kDeadlineMs);
    }

    void onlyAListedApplicationHoldingBothStreamsStarts_data()
    {
        QTest::addColumn<QStringList>("listed");
        QTest::newRow("any application") << QStringList();
        QTest::newRow("chosen ones") << QStringList{kCall, kPlayer, kDictation};
    }

    void onlyAListedApplicationHoldingBothStreamsStarts()
    {
        QFETCH(QStringList, listed);
        CallDetector detector;
        detector.setRules(rules(listed));
        acceptStarts(detector);
        QSignalSpy started(&detector, &CallDetector::callStarted);

        // A player, a dictation tool and (when a list is given) an unlisted
        // call are there long before the call: had any of them counted, it
        // would have been announced first.
        QStringList playing{kPlayer};
        QStringList recording{kDictation};
        if (!listed.isEmpty()) {
            playing << kOther;
            recording << kOther;
        }
        detector.catalogChanged(catalog(playing, recording));
        QTest::qWait(kStartDelayMs / 2);
        detector.catalogChanged(catalog(playing + QStringList{kCall}, recording));
        QTest::qWait(kStartDelayMs / 2);
        detector.catalogChanged(
            catalog(playing + QStringList{kCall}, recording + QStringList{kCall}));
        QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, kDeadlineMs);
        QCOMPARE(started.at(0).at(0).toString(), kCall);
    }

    void overlappingCallsRecordTheFirstUntilItEnds()
    {
        CallDetector detector;
        detector.setRules(rules());
        acceptStarts(detector);
        QSignalSpy started(&detector, &CallDetector::callStarted);
        QSignalSpy ended(&detector, &CallDetector::callEnded);

        detector.catalogChanged(catalog({kCall}, {kCall}));
        QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, kDeadlineMs);
        detector.catalogChanged(catalog({kCall, kOther}, {kCall, kOther}));
        // The second call's record stream goes and returns: it stays a call.
        detector.catalogChanged(catalog({kCall, kOther}, {kCall}));
        detector.catalogChanged(catalog({kCall, kOther}, {kCall, kOther}));

        // The second ends first: nothing for the recording of the first.
        detector.catalogChanged(catalog({kCall}, {kCall}));
        detector.catalogChanged(catalog({kCall, kOther}, {kCall, kOther}));
        detector.catalogChanged(catalog({kOther}, {kOther}));
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, kDeadlineMs);
        QCOMPARE(ended.at(0).at(0).toString(), kCall);
        QCOMPARE(started.size(), 1);

        // Once the first is stored, the second, still going, gets its own.
        detector.setRecorderIdle(true);
        QTRY_COMPARE_WITH_TIMEOUT(started.size(), 2, kDeadlineMs);
        QCOMPARE(started.at(1).at(0).toString(), kOther);
        QCOMPARE(detector.followed(), kOther);
    }

    // Each call is announced once, whatever became of its recording; the
    // next call of the application is announced again.
    void aCallIsAnnouncedOnce_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::newRow("start failed") << QStringLiteral("failed");
        QTest::newRow("stopped by hand") << QStringLiteral("stopped");
        QTest::newRow("recorded by hand") << QStringLiteral("by hand");
    }

    void aCallIsAnnouncedOnce()
    {
        QFETCH(QString, outcome);
        CallDetector detector;
        detector.setRules(rules());
        QSignalSpy started(&detector, &CallDetector::callStarted);
        QSignalSpy ended(&detector, &CallDetector::callEnded);

        if (outcome == QLatin1String("by hand"))
            detector.setRecorderIdle(false);
        else if (outcome == QLatin1String("stopped"))
            acceptStarts(detector);
        detector.catalogChanged(catalog({kCall}, {kCall}));
        if (outcome == QLatin1String("by hand")) {
            // Never started nor ended while the user's recording runs.
            QTest::qWait(kStartDelayMs * 3);
            QCOMPARE(started.size(), 0);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, kDeadlineMs);
        }
        // The recording ends (or never began) while the call goes on.
        detector.setRecorderIdle(true);
        QVERIFY(detector.followed().isEmpty());

        // A second application's call shows that the detector still works
        // and, being announced, that the first was passed over.
        const int before = int(started.size());
        detector.catalogChanged(catalog({kCall, kOther}, {kCall, kOther}));
        QTRY_COMPARE_WITH_TIMEOUT(started.size(), before + 1, kDeadlineMs);
        QCOMPARE(started.constLast().at(0).toString(), kOther);
        QCOMPARE(ended.size(), 0);

        // The call ends and a new one of the same application begins.
        detector.catalogChanged(catalog({kCall, kOther}, {kOther}));
        detector.catalogChanged(catalog({kCall, kOther}, {kCall, kOther}));
        // The recording of the other ends, as far as it ever began.
        detector.setRecorderIdle(true);
        QTRY_COMPARE_WITH_TIMEOUT(started.size(), before + 2, kDeadlineMs);
        QCOMPARE(started.constLast().at(0).toString(), kCall);
    }

    void switchedOffStartsNothingButEndsWhatItFollows()
    {
        CallDetector detector;
        detector.setRules(rules());
        acceptStarts(detector);
        QSignalSpy started(&detector, &CallDetector::callStarted);
        QSignalSpy ended(&detector, &CallDetector::callEnded);
        detector.catalogChanged(catalog({kCall}, {kCall}));
        QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, kDeadlineMs);

        Automation off = rules();
        off.enabled = false;
        detector.setRules(off);
        detector.catalogChanged(catalog({kCall, kOther}, {kOther}));
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, kDeadlineMs);
        detector.setRecorderIdle(true);
        // The other call has long passed the delay when this is read.
        QTest::qWait(kStartDelayMs * 3);
        QCOMPARE(started.size(), 1);
    }
};

QTEST_GUILESS_MAIN(CallDetectorTest)
#include "tst_calldetector.moc"
