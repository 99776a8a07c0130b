/*
 * Runs the built program as a child process and judges it from outside: by exit code, the text on
 * its two output streams, the time it took, and the files it left or did not leave behind. Most
 * cases go through one helper that packs these into a result; the case without a display starts
 * its own process, because it has to change the child's environment. Expected texts are compared
 * literally, so a change of wording in the program has to be made here too.
 */
#include "tests/support/testpaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>

// The command line as a user meets it: the real binary, run as a child.
class CommandLineTest : public QObject
{
    Q_OBJECT

    struct Result
    {
        // Stays -1 when the child did not finish in time, and becomes -2 when it crashed, so
        // neither can pass for the 0 or 1 the tests expect.
        int exitCode = -1;
        QString out;
        QString err;
        qint64 elapsedMs = 0;
    };

    // Blocks until the child ends or the timeout runs out. The clock starts before the launch, so
    // the elapsed time includes process startup.
    static Result run(const QStringList& arguments, int timeoutMs = 15000)
    {
        QProcess process;
        QElapsedTimer clock;
        clock.start();
        process.start(tb::test::tembrelBinary(), arguments);
        Result result;
        if (!process.waitForFinished(timeoutMs)) {
            // The second wait reaps the killed child before the QProcess is destroyed. The result
            // goes back with its defaults: -1, no text, zero time.
            process.kill();
            process.waitForFinished();
            return result;
        }
        result.elapsedMs = clock.elapsed();
        // An exit code means something only after a normal exit; a crash is mapped to -2.
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

private slots:
    void help()
    {
        const Result result = run({QStringLiteral("--help")});
        QCOMPARE(result.exitCode, 0);
        QVERIFY(
            result.out.contains(QStringLiteral("Запись созвонов и локальная библиотека аудио")));
        QVERIFY(result.out.contains(QStringLiteral("--data-dir <path>")));
        QVERIFY(result.out.contains(QStringLiteral("Каталог библиотеки и служебных данных")));
        QVERIFY(result.out.contains(QStringLiteral("Открыть окно и завершиться через 2 секунды")));
        QVERIFY(result.out.contains(QStringLiteral("Вывести доступные источники звука")));
        // The options appear in the order users read them.
        QVERIFY(result.out.indexOf(QStringLiteral("--data-dir")) <
                result.out.indexOf(QStringLiteral("--smoke-test")));
        QVERIFY(result.out.indexOf(QStringLiteral("--smoke-test")) <
                result.out.indexOf(QStringLiteral("--list-sources")));
    }

    void version()
    {
        const Result result = run({QStringLiteral("--version")});
        QCOMPARE(result.exitCode, 0);
        // TEMBREL_VERSION has to be a string literal, since it is joined to the text at compile
        // time.
        QCOMPARE(result.out.trimmed(), QStringLiteral("Tembrel " TEMBREL_VERSION));
    }

    void badArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--record-now")};
        QTest::newRow("data-dir without value") << QStringList{QStringLiteral("--data-dir")};
    }

    void badArguments()
    {
        QFETCH(QStringList, arguments);
        const Result result = run(arguments);
        // Exactly 1: a refusal by the program itself, not a crash (-2) or a hang (-1).
        QCOMPARE(result.exitCode, 1);
        QVERIFY(!result.err.isEmpty());
    }

    // No server at PULSE_SERVER (run-isolated points it nowhere): the listing
    // is one empty default line, quickly, and no server is spawned.
    void listSourcesWithoutServer()
    {
        const QString root = tb::test::testRoot();
        // A plain file stands where a parent folder would be needed, so no directory can ever be
        // created at the path below it.
        QFile blocker(QDir(root).filePath(QStringLiteral("plain-file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString impossible = blocker.fileName() + QStringLiteral("/library");

        const Result result =
            run({QStringLiteral("--list-sources"), QStringLiteral("--data-dir"), impossible});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, QStringLiteral("Default: \n"));
        QVERIFY2(result.elapsedMs < 4000, qPrintable(QString::number(result.elapsedMs)));

        // Neither the given nor the default data directory was created, and
        // no sound server was autospawned in our runtime folder.
        QVERIFY(!QFileInfo::exists(impossible));
        QVERIFY(
            !QFileInfo::exists(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Tembrel")));
        QVERIFY(!QFileInfo::exists(qEnvironmentVariable("XDG_RUNTIME_DIR") +
                                   QStringLiteral("/pulse/native")));
        QProcess pgrep;
        // With -f the whole command line is matched, and the test root in the pattern leaves out
        // sound servers that belong to the user's own session.
        pgrep.start(QStringLiteral("pgrep"),
                    {QStringLiteral("-f"), QStringLiteral("pulseaudio.*") + root});
        pgrep.waitForFinished();
        QVERIFY(pgrep.readAllStandardOutput().trimmed().isEmpty());
    }

    // From a console without any display: no platform plugin to abort in.
    void worksWithoutDisplay_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("expected");
        QTest::newRow("version") << "--version"
                                 << "Tembrel " TEMBREL_VERSION "\n";
        QTest::newRow("list-sources") << "--list-sources"
                                      << "Default: \n";
    }

    void worksWithoutDisplay()
    {
        QFETCH(QString, option);
        QFETCH(QString, expected);
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // An inherited platform choice, such as offscreen, would let the program start a GUI
        // without a display and hide the failure looked for here.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        process.setProcessEnvironment(env);
        process.start(tb::test::tembrelBinary(), {option});
        QVERIFY(process.waitForFinished(15000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), expected);
    }

    void smokeTestEndsByItself()
    {
        const QString dataDir = QDir(tb::test::testRoot()).filePath(QStringLiteral("smoke"));
        const Result result =
            run({QStringLiteral("--smoke-test"), QStringLiteral("--data-dir"), dataDir}, 20000);
        QCOMPARE(result.exitCode, 0);
        // The help promises two seconds; 100 ms are allowed for timer inaccuracy. Startup only
        // adds to the measured time.
        QVERIFY2(result.elapsedMs >= 1900, qPrintable(QString::number(result.elapsedMs)));
        QVERIFY(QFileInfo(dataDir).isDir());
    }
};

// The test process itself needs no GUI application, only its children may.
QTEST_GUILESS_MAIN(CommandLineTest)
#include "tst_commandline.moc"
