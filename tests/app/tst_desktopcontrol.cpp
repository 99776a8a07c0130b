/*
 * Drives recordings through the session bus and the command line, then checks the outcome where a
 * user would find it: state signals, library rows, the audio in the saved file, the window's
 * widgets and the notifications shown. The first two cases host the window in the test process,
 * the last one starts the program as a child. The sound server with its constant tone, the fake
 * notification server and the two bus connections are set up once and shared by the cases, so
 * notifications pile up from one case to the next unless cleared. Because much of this lives in
 * one thread, waiting is done with the QTRY macros, which keep the event loop turning.
 */
#include "app/remotecontrol.h"
#include "tests/app/fakenotificationserver.h"
#include "tests/support/audioanalysis.h"
#include "tests/support/messageboxcloser.h"
#include "tests/support/soundserver.h"
#include "tests/window/windowrig.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QProcess>
#include <QTableView>
#include <QtTest>

using namespace tb;
using namespace tb::test;

namespace {

constexpr int kStartMs = 20000;
constexpr int kStopMs = 30000;
constexpr int kProcessMs = 20000;
constexpr double kToneFrequency = 440;
// Low against the 0.3 the tone is played at, so losses in level on the way through mixing and
// encoding do not fail the check, while silence does.
constexpr double kToneFloor = 0.02;

const QString kSaved = QStringLiteral("Запись сохранена");

} // namespace

// What a client hears of the service's state.
class StateListener : public QObject
{
    Q_OBJECT

public:
    // Kept in order of arrival: the last entry is the current state, and earlier ones show what
    // was passed through.
    QStringList states;

public slots:
    void stateChanged(const QString& state) { states << state; }
};

// The running program controlled from outside its window: over the session
// bus, by its own command line, and by a second launch; and what it tells the
// desktop's notification server. A private session bus and the shared
// private sound server, whose default sink plays the other side's tone.
class DesktopControlTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<SoundServer> server;
    // Plays for the whole run. Resetting it destroys the QProcess, which kills the player.
    std::unique_ptr<QProcess> callTone;
    FakeNotificationServer notifications;
    // QDBusConnection has no default constructor, so both members begin as unconnected
    // placeholders under a name nobody registered; initTestCase replaces them.
    QDBusConnection notificationBus{QStringLiteral("unused")};
    QDBusConnection client{QStringLiteral("unused")};

    // Sends a method call without arguments and drops the reply, so a failed call shows only in
    // the state or row the test waits for next.
    void call(const QString& method)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(
            RemoteControl::serviceName(), RemoteControl::objectPath(),
            RemoteControl::interfaceName(), method);
        // Asynchronous: the service may live in this very thread.
        client.asyncCall(message);
    }

    // Returns the exit code, -1 on a timeout or -2 after a crash. It blocks without running this
    // thread's event loop, so use it only while the service lives in another process;
    // notifications sent meanwhile are handled in the next QTRY wait.
    static int runTembrel(const QStringList& arguments, QString* err = nullptr)
    {
        QProcess process;
        process.start(tembrelBinary(), arguments);
        if (!process.waitForFinished(kProcessMs)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        if (err)
            *err = QString::fromUtf8(process.readAllStandardError());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    }

    // True if the file decodes and the played tone is found in it at or above the floor. The
    // reason for a failure is logged, since the caller sees only a bool.
    static bool holdsTone(const QString& path)
    {
        QString error;
        const QList<float> samples = decodeAudio(path, {}, &error);
        if (samples.isEmpty()) {
            qWarning() << "decoding" << path << "failed:" << error;
            return false;
        }
        const double amplitude = toneAmplitude(samples, kToneFrequency);
        if (amplitude < kToneFloor)
            qWarning() << "the tone's amplitude is" << amplitude;
        return amplitude >= kToneFloor;
    }

    // Matches on the file name as well as the summary, so a notification left from another
    // recording does not count.
    bool savedNotified(const QString& path) const
    {
        for (const FakeNotificationServer::Shown& shown : notifications.shown) {
            if (shown.summary == kSaved && shown.body == QFileInfo(path).fileName())
                return true;
        }
        return false;
    }

    // Asks the bus daemon who owns the name, so it works for a service in this process and in a
    // child alike.
    static bool serviceRunning()
    {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(
            RemoteControl::serviceName());
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "runs under dbus-run-session");
        initWindowTestProcess();
        // Settings are stored before any window or child program exists, so that each finds them
        // when it starts.
        saveSettings(testSettings());

        server = SoundServer::shared();
        QVERIFY(server);
        ToneSpec tone;
        tone.frequency = kToneFrequency;
        tone.amplitude = 0.3;
        // Ten minutes, meant to outlast all the cases together.
        tone.seconds = 600;
        callTone = server->playTone(tone);
        QVERIFY(callTone);

        // The notification server and the client each have a connection of
        // their own, so that every call really crosses the bus.
        notificationBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                        QStringLiteral("notifications"));
        // The object is registered before the name: whoever sees the name on the bus can already
        // call the object. Only slots marked scriptable are exported.
        QVERIFY(notificationBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"),
                                               &notifications,
                                               QDBusConnection::ExportScriptableSlots));
        QVERIFY(notificationBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
        client =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("client"));
        QVERIFY(client.isConnected());
    }

    void cleanupTestCase() { callTone.reset(); }

    void busMethodsDriveARecording()
    {
        MessageBoxCloser closer;
        StateListener listener;
        // Subscribed before the window exists, so not even the first state change is missed. A
        // match on a bus name does not need the name to have an owner yet.
        QVERIFY(client.connect(RemoteControl::serviceName(), RemoteControl::objectPath(),
                               RemoteControl::interfaceName(), QStringLiteral("StateChanged"),
                               &listener, SLOT(stateChanged(QString))));
        {
            // The rig lives in this inner block so that it is destroyed before the check that the
            // name has left the bus.
            WindowRig rig(dataDirFor(QStringLiteral("bus")));
            TB_VERIFY_RIG(rig);
            rig.window->show();
            rig.title->setText(QStringLiteral("Планёрка"));

            call(QStringLiteral("Start"));
            QTRY_VERIFY_WITH_TIMEOUT(listener.states.contains(QStringLiteral("recording")),
                                     kStartMs);
            // A level above the floor shows that the sink's sound really arrives, before time is
            // spent on recording it.
            QTRY_VERIFY_WITH_TIMEOUT(rig.systemLevel->levelDb() > LevelMeter::kFloorDb, kStartMs);
            // A second start while recording is ignored.
            call(QStringLiteral("Start"));
            // While there is no row yet, value(0) yields a default Recording and the wait simply
            // goes on. The second of audio also gives the repeated start time to do harm; the
            // single row checked at the end shows it did none.
            QTRY_VERIFY_WITH_TIMEOUT(rig.rows().value(0).durationMs >= 1000, kStartMs);

            call(QStringLiteral("Pause"));
            QTRY_COMPARE(listener.states.constLast(), QStringLiteral("paused"));
            call(QStringLiteral("Resume"));
            QTRY_COMPARE(listener.states.constLast(), QStringLiteral("recording"));
            // The duration has to grow past what the first wait asked for, which shows that sound
            // is stored again after the resume.
            QTRY_VERIFY_WITH_TIMEOUT(rig.rows().value(0).durationMs >= 2000, kStartMs);

            call(QStringLiteral("Stop"));
            QTRY_COMPARE_WITH_TIMEOUT(listener.states.constLast(), QStringLiteral("idle"), kStopMs);
            // The state signal and the library row are read by different routes, so the row gets a
            // wait of its own.
            QTRY_COMPARE(rig.rows().value(0).status, RecordingStatus::Ready);
            const QList<Recording> rows = rig.rows();
            QCOMPARE(rows.size(), 1);
            QCOMPARE(rows.at(0).title, QStringLiteral("Планёрка"));
            QVERIFY(holdsTone(rows.at(0).path));

            // The panel is ready for the next call and says where this one went.
            QVERIFY(rig.title->text().isEmpty());
            QCOMPARE(rig.systemLevel->levelDb(), LevelMeter::kFloorDb);
            QCOMPARE(rig.named<QLabel>("savedFile")->text(),
                     QStringLiteral("Сохранено: ") + rows.at(0).path);
            QTRY_VERIFY(savedNotified(rows.at(0).path));
            QVERIFY(closer.boxes.isEmpty());
        }
        // The name goes with the window.
        QTRY_VERIFY(!serviceRunning());
    }

    // Calls a crash left unfinished are announced at start, and the
    // notification's "recover" opens the journal on the interrupted call.
    void interruptedCallsAreAnnouncedAndRecoverable()
    {
        const QString dataDir = dataDirFor(QStringLiteral("interrupted"));
        QVERIFY(QDir().mkpath(dataDir));
        {
            // The library is filled in a block of its own, so this connection is closed before the
            // window opens the same one.
            Library library(libraryPath(dataDir));
            Recording crashed;
            crashed.id = QStringLiteral("crashed");
            crashed.title = QStringLiteral("Оборвалось");
            crashed.path = QDir(dataDir).filePath(QStringLiteral("a.opus.part"));
            crashed.format = QStringLiteral("opus");
            crashed.timezone = QStringLiteral("UTC");
            crashed.started = QDateTime::currentDateTimeUtc().addSecs(-3600);
            // A row still marked as recording while no program runs is what a crash leaves. Only
            // the row is made; the .part file it names is not created.
            crashed.status = RecordingStatus::Recording;
            library.insert(crashed);
            Recording later = crashed;
            later.id = QStringLiteral("later");
            later.title = QStringLiteral("Позже и целиком");
            later.path = QDir(dataDir).filePath(QStringLiteral("b.opus"));
            // Started 3000 seconds ago against the crashed call's 3600, so the crashed one is not
            // the newest and selecting it cannot be mistaken for selecting the latest.
            later.started = crashed.started.addSecs(600);
            later.status = RecordingStatus::Ready;
            library.insert(later);
        }
        // Notifications of the previous case would otherwise remain in the list.
        notifications.shown.clear();
        WindowRig rig(dataDir);
        const auto announced = [this] {
            for (const FakeNotificationServer::Shown& shown : notifications.shown) {
                if (shown.summary == QStringLiteral("Найдены прерванные записи"))
                    return shown.id;
            }
            // Zero is free to mean "not yet", as the notification specification never gives it out
            // as an id. The U keeps the type equal to that of the id, which the lambda's deduced
            // return type requires.
            return 0U;
        };
        QTRY_VERIFY(announced() != 0);

        QDBusMessage action = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
        action.setArguments({announced(), QStringLiteral("recover")});
        // Sent over the connection that owns the notification service's name, so it reaches the
        // program as a genuine signal of that service, carrying the id it was given.
        QVERIFY(notificationBus.send(action));
        // findChild also finds hidden widgets, so the journal can be looked up before it opens.
        auto* journal = rig.window->findChild<QWidget*>(QStringLiteral("journalWindow"));
        QTRY_VERIFY(journal->isVisible());
        auto* table = journal->findChild<QTableView*>(QStringLiteral("recordings"));
        QVERIFY(table);
        QCOMPARE(table->currentIndex().siblingAtColumn(0).data().toString(),
                 QStringLiteral("Оборвалось"));

        // The window says it too, for a desktop that shows no notifications.
        journal->close();
        // Puts the current row at the top, whatever the notification had selected, so the click
        // below begins from a known row.
        table->selectRow(0);
        auto* notice = rig.named<QPushButton>("interruptedNotice");
        // isHidden rather than isVisible: the main window is not shown by this case, and a child
        // of an unshown window is never visible.
        QVERIFY(notice && !notice->isHidden());
        // Ampersands marking keyboard shortcuts are dropped before comparing, as a desktop's
        // platform plugin may add its own. The count is 1 although two rows were stored: the
        // finished one is left out.
        QCOMPARE(notice->text().remove(QLatin1Char('&')),
                 QStringLiteral("Прерванных записей: 1. Восстановить в журнале…"));
        notice->click();
        QTRY_VERIFY(journal->isVisible());
        QCOMPARE(table->currentIndex().siblingAtColumn(0).data().toString(),
                 QStringLiteral("Оборвалось"));
        QVERIFY(notice->isHidden());
    }

    void commandLineAndSecondLaunchReachTheRunningProgram()
    {
        const QString dataDir = dataDirFor(QStringLiteral("command-line"));
        QProcess running;
        // The child's output goes straight to the test's own log, where it helps to explain a
        // failure.
        running.setProcessChannelMode(QProcess::ForwardedChannels);
        running.start(tembrelBinary(), {QStringLiteral("--data-dir"), dataDir});
        QVERIFY(running.waitForStarted());
        // The commands below need the service on the bus; without it they end with 1, as the last
        // check of this case shows.
        QTRY_VERIFY_WITH_TIMEOUT(serviceRunning(), kStartMs);

        QString err;
        QCOMPARE(runTembrel({QStringLiteral("--start")}, &err), 0);
        // Exit code 0 alone does not prove that recording began, so the outcome is read from the
        // library the other process writes.
        QTRY_COMPARE_WITH_TIMEOUT(libraryRows(dataDir).value(0).status, RecordingStatus::Recording,
                                  kStartMs);
        // Leaves at least a second of sound for the tone check after the stop.
        QTRY_VERIFY_WITH_TIMEOUT(libraryRows(dataDir).value(0).durationMs >= 1000, kStartMs);
        QCOMPARE(runTembrel({QStringLiteral("--pause")}), 0);
        QTRY_COMPARE(libraryRows(dataDir).value(0).status, RecordingStatus::Paused);
        QCOMPARE(runTembrel({QStringLiteral("--resume")}), 0);
        QTRY_COMPARE(libraryRows(dataDir).value(0).status, RecordingStatus::Recording);
        QCOMPARE(runTembrel({QStringLiteral("--stop")}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(libraryRows(dataDir).value(0).status, RecordingStatus::Ready,
                                  kStopMs);
        const QList<Recording> rows = libraryRows(dataDir);
        QCOMPARE(rows.size(), 1);
        QVERIFY(QFileInfo::exists(rows.at(0).path));
        QVERIFY(holdsTone(rows.at(0).path));
        QTRY_VERIFY(savedNotified(rows.at(0).path));

        // A plain second launch on the same library raises the running
        // window and ends at once; the first one keeps running.
        QCOMPARE(runTembrel({QStringLiteral("--data-dir"), dataDir}, &err), 0);
        QCOMPARE(running.state(), QProcess::Running);

        running.terminate();
        // A child that ignores the polite request is killed; in both cases the bus releases the
        // name once its connection closes.
        if (!running.waitForFinished(kProcessMs))
            running.kill();
        QTRY_VERIFY_WITH_TIMEOUT(!serviceRunning(), kStartMs);
        // With nobody left to receive the command, the program has to report an error rather than
        // start up or succeed silently.
        QCOMPARE(runTembrel({QStringLiteral("--stop")}, &err), 1);
        QVERIFY(!err.isEmpty());
    }
};

// Widgets are created in this process, so it needs a full QApplication.
QTEST_MAIN(DesktopControlTest)
#include "tst_desktopcontrol.moc"
