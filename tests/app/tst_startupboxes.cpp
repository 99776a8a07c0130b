/*
 * Starts the program's binary as a child process in two situations where it cannot use its data
 * directory, and checks that its box can be found, answered and followed by exit code 1.
 * initTestCase brings up a private X server and stores the display name, which xEnvironment hands
 * to the program and to xdotool alike so that both see the same screen. The tests set up their
 * failure and leave the waiting and the key press to answerBox.
 */
#include "tests/support/testpaths.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

// The boxes of the real binary on a real X server: they must appear as
// windows titled "Tembrel", and answering them must end the process with 1.
class StartupBoxesTest : public QObject
{
    Q_OBJECT

    QProcess xvfb;
    QString display;

    QProcessEnvironment xEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        return env;
    }

    // The exit status is not looked at: a search that finds nothing comes back as an empty string,
    // which answerBox takes as "not there yet".
    QString xdotool(const QStringList& arguments, int timeoutMs = 15000)
    {
        QProcess process;
        process.setProcessEnvironment(xEnvironment());
        process.start(QStringLiteral("xdotool"), arguments);
        process.waitForFinished(timeoutMs);
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    // Waits for the box, presses Enter on it and returns the exit code.
    int answerBox(QProcess& app)
    {
        // The negative results tell the stages apart: -99 not started, -100 no window, -101 still
        // running after Enter. None of them equals the expected 1.
        if (!app.waitForStarted())
            return -99;
        QString window;
        QElapsedTimer clock;
        clock.start();
        // A program that quits without a box ends the loop early; qWait runs the event loop, which
        // lets QProcess notice the exit.
        while (window.isEmpty() && clock.elapsed() < 15000 && app.state() == QProcess::Running) {
            window = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                              QStringLiteral("--name"), QStringLiteral("^Tembrel$")})
                         .section(QLatin1Char('\n'), 0, 0);
            if (window.isEmpty())
                QTest::qWait(100);
        }
        if (window.isEmpty())
            return -100;
        // The box is a modal dialog: it is what has the keyboard.
        xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
        xdotool(
            {QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("Return")});
        if (!app.waitForFinished(10000)) {
            app.kill();
            app.waitForFinished();
            return -101;
        }
        return app.exitCode();
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            QSKIP("Xvfb and xdotool are needed");
        // With -displayfd 1 Xvfb picks a free display number itself and writes it to its standard
        // output, so "99\n" becomes ":99" below.
        xvfb.start(QStringLiteral("Xvfb"),
                   {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                    QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                    QStringLiteral("tcp")});
        QVERIFY(xvfb.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(xvfb.canReadLine(), 15000);
        display = QStringLiteral(":") + QString::fromLatin1(xvfb.readLine()).trimmed();
    }

    void cleanupTestCase()
    {
        xvfb.terminate();
        xvfb.waitForFinished();
    }

    void dataDirCannotBeCreated()
    {
        // A plain file stands where a directory is needed, so "file/x" cannot be created under it,
        // whatever the user's permissions.
        QFile blocker(QDir(tb::test::testRoot()).filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        QProcess app;
        app.setProcessEnvironment(xEnvironment());
        app.start(tb::test::tembrelBinary(),
                  {QStringLiteral("--data-dir"), blocker.fileName() + QStringLiteral("/x")});
        QCOMPARE(answerBox(app), 1);
    }

    void libraryAlreadyInUse()
    {
        const QString dataDir = QDir(tb::test::testRoot()).filePath(QStringLiteral("library"));
        QProcess first;
        first.start(tb::test::tembrelBinary(), {QStringLiteral("--data-dir"), dataDir});
        // The lock file shows that the first process has claimed the directory. Starting the
        // second one earlier would leave open which of them gets it.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(dataDir + QStringLiteral("/instance.lock")),
                                 10000);

        QProcess second;
        second.setProcessEnvironment(xEnvironment());
        second.start(tb::test::tembrelBinary(), {QStringLiteral("--data-dir"), dataDir});
        QCOMPARE(answerBox(second), 1);
        QCOMPARE(first.state(), QProcess::Running);
        first.kill();
        first.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(StartupBoxesTest)
#include "tst_startupboxes.moc"
