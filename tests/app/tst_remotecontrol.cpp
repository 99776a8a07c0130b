/*
 * Tests the remote control from outside: a host child process provides the bus service, the tests
 * call it directly or through the program's command line, and then read from the host's output
 * which request arrived. Lines written to the host's input set the state that the service reports.
 * All slots share this one host in declaration order, so a test has to read the lines it causes
 * and leave the state at idle, or the next one starts from the wrong place. withoutInstance ends
 * the host and therefore comes last.
 */
#include "app/remotecommand.h"
#include "app/remotecontrol.h"
#include "tests/support/testpaths.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QElapsedTimer>
#include <QLockFile>
#include <QProcess>
#include <QtTest>

using tb::RemoteControl;

// What a client on the bus hears from the service.
class BusListener : public QObject
{
    Q_OBJECT

public:
    // One list is filled by the service's own StateChanged signal, the other by the standard
    // PropertiesChanged. A change of state has to appear in both.
    QStringList states;
    QStringList changedStates;

public slots:
    void stateChanged(const QString& state) { states << state; }
    void propertiesChanged(const QString& interface, const QVariantMap& changed,
                           const QStringList& invalidated)
    {
        // Counts only announcements that carry the new value; one that merely lists the property
        // as invalidated is skipped. If State is not among the changed values, an empty string is
        // added and the comparison fails.
        if (interface == RemoteControl::interfaceName() && invalidated.isEmpty())
            changedStates << changed.value(QStringLiteral("State")).toString();
    }
};

// The remote control of a running instance, stood in for by a small host
// process on this test's private session bus, driven over the bus and by the
// real program's command line.
class RemoteControlTest : public QObject
{
    Q_OBJECT

    QProcess host;
    QString library;

    // The exit code stays -1 when the program did not end in time and becomes -2 when it crashed.
    // Neither equals the 0 or 1 that the tests expect.
    struct Run
    {
        int exitCode = -1;
        QString err;
    };

    // Runs the program to its end and collects its exit code and error output. Blocking is fine
    // here because the service answers from the host process and does not need this one's event
    // loop.
    static Run
    runTembrel(const QStringList& arguments,
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(tb::test::tembrelBinary(), arguments);
        Run run;
        if (!process.waitForFinished(20000)) {
            // The second wait lets the killed process end before its QProcess object is destroyed.
            process.kill();
            process.waitForFinished();
            return run;
        }
        // exitCode() means something only after a normal exit, so the exit status is looked at
        // first.
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    // Takes the next request from the host. After ten seconds without one it returns an empty
    // string, which fails the caller's comparison. Trimming removes the line feed and any blank at
    // the end, so a mark without text reads as "mark".
    QString hostLine()
    {
        QElapsedTimer clock;
        clock.start();
        while (!host.canReadLine() && clock.elapsed() < 10000)
            host.waitForReadyRead(100);
        return QString::fromUtf8(host.readLine()).trimmed();
    }

    // Each call builds a new proxy. Reading a property through it is a blocking call to the host,
    // so the value is the current one and not a remembered one.
    static QDBusInterface service()
    {
        return QDBusInterface(RemoteControl::serviceName(), RemoteControl::objectPath(),
                              RemoteControl::interfaceName());
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "runs under dbus-run-session");
        library = QDir(tb::test::testRoot()).filePath(QStringLiteral("library"));
        QVERIFY(QDir().mkpath(library));
        host.start(QStringLiteral(TST_REMOTE_HOST), {library});
        QVERIFY(host.waitForStarted());
        // This line has to be consumed here, or the first test would read it as the answer to its
        // own request.
        QCOMPARE(hostLine(), QStringLiteral("ready"));
        QCOMPARE(service().property("State").toString(), QStringLiteral("idle"));
        // The service reports the canonical path, so the expected one is resolved the same way; a
        // symbolic link in the test root would otherwise make them differ.
        QCOMPARE(service().property("Library").toString(), QFileInfo(library).canonicalFilePath());
    }

    void cleanupTestCase()
    {
        // After withoutInstance the host has already ended. In a partial run, closing its input
        // asks it to finish, and it is killed if it has not done so within five seconds.
        if (host.state() == QProcess::Running) {
            host.closeWriteChannel();
            if (!host.waitForFinished(5000))
                host.kill();
        }
    }

    void methods_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("request");
        QTest::newRow("Start") << "Start"
                               << "start";
        QTest::newRow("Stop") << "Stop"
                              << "stop";
        QTest::newRow("Pause") << "Pause"
                               << "pause";
        QTest::newRow("Resume") << "Resume"
                                << "resume";
        QTest::newRow("Toggle") << "Toggle"
                                << "toggle";
        QTest::newRow("Raise") << "Raise"
                               << "raise";
    }

    // An accepted call is visible twice: as an ordinary reply on the bus and as the request
    // printed by the host.
    void methods()
    {
        QFETCH(QString, method);
        QFETCH(QString, request);
        const QDBusMessage reply = service().call(method);
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        QCOMPARE(hostLine(), request);
    }

    // One change at a time: the host reads one line per wake-up, so a line
    // must not follow another before the first has been taken.
    void setHostState(const QString& state)
    {
        // Without a change there is nothing to wait for, so nothing is written to the host.
        if (service().property("State").toString() == state)
            return;
        host.write("state " + state.toLatin1() + '\n');
        QTRY_COMPARE(service().property("State").toString(), state);
    }

    // A mark is taken only while a call is recorded (or paused); its text
    // arrives as given, the empty one included.
    void mark_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("request");
        QTest::newRow("recording") << "recording"
                                   << "Итог встречи"
                                   << "mark Итог встречи";
        QTest::newRow("paused, no text") << "paused"
                                         << ""
                                         << "mark";
        QTest::newRow("idle") << "idle"
                              << "Итог"
                              << "";
        QTest::newRow("finalizing") << "finalizing"
                                    << "Итог"
                                    << "";
    }

    void mark()
    {
        QFETCH(QString, state);
        QFETCH(QString, text);
        QFETCH(QString, request);
        setHostState(state);
        const QDBusMessage reply = service().call(QStringLiteral("Mark"), text);
        if (request.isEmpty()) {
            QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
            // The error name tells this refusal from failures of the bus itself, such as an
            // unknown method or a missing service.
            QCOMPARE(reply.errorName(), QStringLiteral("org.tembrel.Tembrel.Error.NotRecording"));
            QCOMPARE(reply.errorMessage(), QStringLiteral("Сейчас ничего не записывается"));
        } else {
            QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
            QCOMPARE(hostLine(), request);
        }
        // Later tests expect an idle host. If a check above fails this is not reached, but the
        // next row sets its own state first.
        setHostState(QStringLiteral("idle"));
    }

    // The command line's words after --mark are the marker's text.
    void commandLineMark_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("request");
        QTest::newRow("words") << QStringList{QStringLiteral("--mark"), QStringLiteral("Итог"),
                                              QStringLiteral("встречи")}
                               << "mark Итог встречи";
        QTest::newRow("no text") << QStringList{QStringLiteral("--mark")} << "mark";
    }

    void commandLineMark()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, request);
        setHostState(QStringLiteral("recording"));
        const Run run = runTembrel(arguments);
        // The state is restored before the checks, since a failing one returns at once and would
        // leave the host recording. The request stays in the host's output until hostLine() reads
        // it.
        setHostState(QStringLiteral("idle"));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QString());
        QCOMPARE(hostLine(), request);
    }

    // Rows run in order on the one host, each a change from the row before.
    void state_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("starting") << "starting";
        QTest::newRow("recording") << "recording";
        QTest::newRow("paused") << "paused";
        QTest::newRow("resumed") << "recording";
        QTest::newRow("finalizing") << "finalizing";
        QTest::newRow("failed") << "failed";
        QTest::newRow("idle") << "idle";
    }

    void state()
    {
        QFETCH(QString, state);
        // A new listener for each row, so both lists must hold just this row's change. Its
        // subscriptions end when it is destroyed.
        BusListener listener;
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.connect(RemoteControl::serviceName(), RemoteControl::objectPath(),
                            RemoteControl::interfaceName(), QStringLiteral("StateChanged"),
                            &listener, SLOT(stateChanged(QString))));
        QVERIFY(bus.connect(RemoteControl::serviceName(), RemoteControl::objectPath(),
                            QStringLiteral("org.freedesktop.DBus.Properties"),
                            QStringLiteral("PropertiesChanged"), &listener,
                            SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
        // A round trip, so the match rules are in place before the change.
        QCOMPARE(service().property("Library").toString(), QFileInfo(library).canonicalFilePath());

        host.write("state " + state.toLatin1() + '\n');
        QTRY_COMPARE(listener.states, QStringList{state});
        QTRY_COMPARE(listener.changedStates, QStringList{state});
        QCOMPARE(service().property("State").toString(), state);
    }

    void commandLine_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("request");
        QTest::newRow("start") << "--start"
                               << "start";
        QTest::newRow("stop") << "--stop"
                              << "stop";
        QTest::newRow("pause") << "--pause"
                               << "pause";
        QTest::newRow("resume") << "--resume"
                                << "resume";
        QTest::newRow("toggle") << "--toggle"
                                << "toggle";
    }

    // The host is idle here, yet stop, pause and resume are passed on and succeed. Of the commands
    // tested, only a mark is refused because of the state.
    void commandLine()
    {
        QFETCH(QString, option);
        QFETCH(QString, request);
        const Run run = runTembrel({option});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QString());
        QCOMPARE(hostLine(), request);
    }

    void commandLineRefused_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("mark while idle")
            << QStringList{QStringLiteral("--mark"), QStringLiteral("Итог")}
            << QStringLiteral("Сейчас ничего не записывается\n");
        QTest::newRow("two commands")
            << QStringList{QStringLiteral("--start"), QStringLiteral("--stop")}
            << QStringLiteral("Укажите одну команду управления, а не несколько\n");
    }

    // The whole error output is compared, so nothing may be printed besides the message. A request
    // that got through regardless would stay in the host's output and upset the next test that
    // reads it.
    void commandLineRefused()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const Run run = runTembrel(arguments);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.err, message);
    }

    // The instance on the bus is asked only when it works on the same library;
    // the refused raise leaves no request behind the accepted one.
    void raiseChecksLibrary()
    {
        const QString other = QDir(tb::test::testRoot()).filePath(QStringLiteral("other"));
        // The other directory really exists, so the refusal comes from the libraries being
        // different and not from a missing path.
        QVERIFY(QDir().mkpath(other));
        QVERIFY(!tb::raiseRunningInstance(other));
        QVERIFY(tb::raiseRunningInstance(library));
        QCOMPARE(hostLine(), QStringLiteral("raise"));
    }

    // A plain second launch on the library in use brings up the running
    // window and ends at once, without the box.
    void secondLaunchRaises()
    {
        // The host stands in for a running instance, and this lock marks the library as in use on
        // its behalf. It is held until the slot returns, thus for the whole second launch.
        QLockFile lock(QDir(library).filePath(QStringLiteral("instance.lock")));
        QVERIFY(lock.tryLock(0));
        const Run run = runTembrel({QStringLiteral("--data-dir"), library});
        // A box waiting for an answer would keep the program running until the time limit, and the
        // exit code would be -1.
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(hostLine(), QStringLiteral("raise"));
    }

    // Last: it ends the host.
    void withoutInstance_data()
    {
        QTest::addColumn<QString>("busAddress");
        QTest::addColumn<QString>("message");
        QTest::newRow("nothing on the bus") << QString() << QStringLiteral("Tembrel не запущен\n");
        QTest::newRow("no bus") << QStringLiteral("unix:path=") + tb::test::testRoot() +
                                       QStringLiteral("/no-bus")
                                << QStringLiteral(
                                       "Tembrel не запущен: сеансовая шина D-Bus недоступна\n");
    }

    void withoutInstance()
    {
        QFETCH(QString, busAddress);
        QFETCH(QString, message);
        host.closeWriteChannel();
        // On the second row the host has already ended, and waitForFinished() returns false for a
        // process that is not running, so the state is checked first.
        QVERIFY(host.state() == QProcess::NotRunning || host.waitForFinished(5000));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!busAddress.isEmpty())
            environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        // Neither option launches an instance when none is running: both end with exit code 1 and
        // the same message.
        for (const QString& option : {QStringLiteral("--start"), QStringLiteral("--toggle")}) {
            const Run run = runTembrel({option}, environment);
            QCOMPARE(run.exitCode, 1);
            QCOMPARE(run.err, message);
        }
    }
};

QTEST_GUILESS_MAIN(RemoteControlTest)
#include "tst_remotecontrol.moc"
