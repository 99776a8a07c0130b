// The window while its sound server goes away and comes back: the event loop
// keeps answering, and the recording panel says what happened to each side.
#include "app/journalmodel.h"
#include "tests/support/soundserver.h"
#include "tests/window/windowrig.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

using namespace tb;
using namespace tb::test;

namespace {

constexpr int kStartMs = 20000;
constexpr int kStopMs = 30000;
constexpr int kLossMs = 10000;
// A restarted server may stall new captures for a couple of seconds.
constexpr int kRecoveryMs = 20000;
constexpr int kWatchMs = 5000;
constexpr int kTickMs = 10;
constexpr qint64 kLongestHandlerMs = 50;
// The offscreen platform's own timer slack on a machine shared with other
// suites.
constexpr qint64 kOffscreenMarginMs = 15;

const QString kRecording = QStringLiteral("● Записываем");
const QString kIdle = QStringLiteral("Готов к записи");
const QString kNoServer = QStringLiteral("Нет связи с аудиосервером — ожидаем подключения");

// The largest pause between ticks of a fast timer over this long: how long
// the longest handler kept the event loop from it.
qint64 longestStallMs(int forMs)
{
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(kTickMs);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last - kTickMs);
        last = now;
    });
    clock.start();
    tick.start();
    QTest::qWait(forMs);
    return longest;
}

} // namespace

class WindowServerLossTest : public QObject
{
    Q_OBJECT

    SoundServer server;
    std::unique_ptr<QProcess> callTone;
    std::unique_ptr<QProcess> micTone;
    int counter = 0;

    QString freshDataDir() { return dataDirFor(QStringLiteral("loss%1").arg(++counter)); }

    void playTones()
    {
        ToneSpec call;
        call.frequency = 440;
        call.amplitude = 0.3;
        call.seconds = 600;
        callTone = server.playTone(call);
        ToneSpec voice;
        voice.sink = QLatin1String(SoundServer::kMicFeed);
        voice.frequency = 1000;
        voice.amplitude = 0.3;
        voice.seconds = 600;
        micTone = server.playTone(voice);
    }

    // Both sides are heard in the window, not only opened.
    static bool heard(const WindowRig& rig)
    {
        return rig.systemLevel->levelDb() > LevelMeter::kFloorDb &&
               rig.microphoneLevel->levelDb() > LevelMeter::kFloorDb;
    }

    bool bringBack()
    {
        QString error;
        if (!server.restart(error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        playTones();
        return true;
    }

private slots:
    void initTestCase()
    {
        initWindowTestProcess();
        QString error;
        QVERIFY2(server.start(QDir(testRoot()).filePath(QStringLiteral("pulse")), error),
                 qPrintable(error));
        playTones();
    }

    void idleWindowStaysResponsive()
    {
        Settings settings = testSettings();
        settings.microphoneEnabled = true;
        saveSettings(settings);
        WindowRig rig(freshDataDir());
        TB_VERIFY_RIG(rig);
        rig.window->show();
        rig.openSettings->click();
        QVERIFY(rig.settingsDialog->isVisible());
        const auto microphoneListed = [&rig] {
            return rig.microphoneCombo->findText(QStringLiteral("Виртуальный_микрофон")) > 0;
        };
        QVERIFY(microphoneListed());

        QVERIFY(server.stop());
        const qint64 stall = longestStallMs(kWatchMs);
        qInfo("longest handler with the server gone: %lld ms", stall);
        QVERIFY2(stall <= kLongestHandlerMs + kOffscreenMarginMs,
                 qPrintable(QStringLiteral("event loop held for %1 ms").arg(stall)));
        QTRY_VERIFY_WITH_TIMEOUT(!microphoneListed(), kLossMs);
        QCOMPARE(rig.statusText(), kIdle);

        // The server's return reaches the open settings without a restart.
        QVERIFY(bringBack());
        QTRY_VERIFY_WITH_TIMEOUT(microphoneListed(), kRecoveryMs);
    }

    void callOutlivesTheServer()
    {
        Settings settings = testSettings();
        settings.microphoneEnabled = true;
        saveSettings(settings);
        WindowRig rig(freshDataDir());
        TB_VERIFY_RIG(rig);
        rig.window->show();
        rig.record->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kRecording, kStartMs);
        QTRY_VERIFY_WITH_TIMEOUT(rig.systemLabel->text().startsWith(QStringLiteral("Источник: ")),
                                 kStartMs);
        QTRY_VERIFY_WITH_TIMEOUT(
            rig.microphoneLabel->text().startsWith(QStringLiteral("Микрофон: ")), kStartMs);
        QTRY_VERIFY_WITH_TIMEOUT(heard(rig), kStartMs);

        QVERIFY(server.stop());
        QTRY_COMPARE_WITH_TIMEOUT(rig.systemLabel->text(), kNoServer, kLossMs);
        QCOMPARE(rig.microphoneLabel->text(), kNoServer);
        QCOMPARE(rig.statusText(), kRecording);

        QVERIFY(bringBack());
        // Each side's label names its source again, unless the silence
        // while the server was away has been reported since: that report
        // can only follow the audio's return, and may come a few
        // milliseconds after the source's name.
        const auto back = [](const QLabel* label, const QString& source, const QString& side) {
            return label->text().startsWith(source) ||
                   label->text().startsWith(QStringLiteral("Пропуск звука (%1)").arg(side));
        };
        QTRY_VERIFY_WITH_TIMEOUT(
            back(rig.systemLabel, QStringLiteral("Источник: "), QStringLiteral("собеседник")),
            kRecoveryMs);
        QTRY_VERIFY_WITH_TIMEOUT(
            back(rig.microphoneLabel, QStringLiteral("Микрофон: "), QStringLiteral("микрофон")),
            kRecoveryMs);
        QTRY_VERIFY_WITH_TIMEOUT(heard(rig), kRecoveryMs);

        rig.stop->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kIdle, kStopMs);
        const QList<Recording> rows = rig.rows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.at(0).status, RecordingStatus::Ready);
        QVERIFY(!rows.at(0).details.contains(QStringLiteral("silent")));
        // The silence while the server was away is kept as a gap of its own.
        const QJsonArray events = libraryEvents(rig.dataDir, rows.at(0).id);
        QVERIFY2(eventKinds(events).contains(QStringLiteral("gap")),
                 qPrintable(eventKinds(events).join(QLatin1Char(' '))));
        // The journal says that each side's source was taken up again after
        // the server was lost, whatever the labels showed last.
        bool lost = false;
        bool otherSideBack = false;
        bool microphoneBack = false;
        for (const QJsonValue& event : events) {
            const QJsonObject details =
                event.toObject().value(QStringLiteral("details")).toObject();
            if (details.value(QStringLiteral("warning")).toString() == kNoServer)
                lost = true;
            otherSideBack = otherSideBack || (lost && details.contains(QStringLiteral("to")));
            microphoneBack =
                microphoneBack || (lost && details.contains(QStringLiteral("microphone")));
        }
        QVERIFY(lost);
        QVERIFY(otherSideBack);
        QVERIFY(microphoneBack);
        for (const QJsonValue& event : events) {
            const QJsonObject object = event.toObject();
            const bool gap = object.value(QStringLiteral("details"))
                                 .toObject()
                                 .value(QStringLiteral("event"))
                                 .toString() == QLatin1String("gap");
            QCOMPARE(object.value(QStringLiteral("kind")).toString() == QLatin1String("gap"), gap);
        }
    }

    // A call that never hears the server ends as a file without sound; the
    // journal must not pass it for a recorded one.
    void callWithoutAnySoundReadsApart()
    {
        saveSettings(testSettings());
        WindowRig rig(freshDataDir());
        TB_VERIFY_RIG(rig);
        QVERIFY(server.stop());
        rig.record->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.systemLabel->text(), kNoServer, kLossMs);
        rig.stop->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kIdle, kStopMs);
        QVERIFY(bringBack());

        const QList<Recording> rows = rig.rows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.at(0).status, RecordingStatus::Ready);
        Library library(libraryPath(rig.dataDir));
        JournalModel model(library);
        model.setFilter(QString(), QDate());
        QCOMPARE(model.index(0, JournalModel::Status).data().toString(),
                 QStringLiteral("Готово — звук не записан"));
    }
};

QTEST_MAIN(WindowServerLossTest)
#include "tst_windowserverloss.moc"
