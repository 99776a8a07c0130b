/*
 * Runs the program with --list-sources as a child process against a sound server started for this
 * test, and compares the lines it prints. The slots share that one server and run in declaration
 * order, each leaving it changed for the next: streams are played, then a sink is added and made
 * the default, and finally the server is stopped.
 */
#include "tests/support/soundserver.h"
#include "tests/support/testpaths.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

using tb::test::SoundServer;
using tb::test::ToneSpec;

// --list-sources of the real binary against a server of this test's own,
// which it changes (a sink with a broken description).
class ListSourcesTest : public QObject
{
    Q_OBJECT

    SoundServer server;

    // A run that fails comes back as a single line in angle brackets, so the caller's comparison
    // fails and shows which step went wrong.
    QStringList listSources()
    {
        QProcess process;
        process.start(tb::test::tembrelBinary(), {QStringLiteral("--list-sources")});
        if (!process.waitForFinished(15000) || process.exitCode() != 0)
            return {QStringLiteral("<failed>")};
        QString out = QString::fromUtf8(process.readAllStandardOutput());
        if (!out.endsWith(QLatin1Char('\n')))
            return {QStringLiteral("<no final line feed>")};
        // The final line feed would otherwise give an empty last element; "Default: \n" must
        // become the one line "Default: ".
        out.chop(1);
        return out.split(QLatin1Char('\n'));
    }

    // Waits until the server lists the player's stream.
    bool waitForInputs(int count)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000) {
            const QString inputs = server.pactl(
                {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")});
            // The short list has one line per stream, so counting line feeds counts streams. More
            // than asked for is accepted too.
            if (inputs.count(QLatin1Char('\n')) >= count)
                return true;
            QTest::qWait(50);
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(server.start(QDir(tb::test::testRoot()).filePath(QStringLiteral("pulse")), error),
                 qPrintable(error));
    }

    void listsOutputsAndApplications()
    {
        ToneSpec browser;
        browser.applicationName = QStringLiteral("Браузер");
        browser.binary = QStringLiteral("browser-bin");
        ToneSpec secondTab = browser;
        secondTab.applicationName = QStringLiteral("Вторая вкладка");
        secondTab.sink = QLatin1String(SoundServer::kHeadset);
        ToneSpec own;
        own.applicationName = QStringLiteral("Tembrel");
        own.binary = QStringLiteral("player");
        ToneSpec ownById;
        ownById.applicationName = QStringLiteral("Плеер");
        ownById.binary = QStringLiteral("tembrel");

        const auto p1 = server.playTone(browser);
        // The two browser streams share a binary, and the listing is expected to carry the first
        // one's name, so that one must be known to the server before the second starts.
        QVERIFY(waitForInputs(1));
        const auto p2 = server.playTone(secondTab);
        const auto p3 = server.playTone(own);
        const auto p4 = server.playTone(ownById);
        QVERIFY(waitForInputs(4));

        // Four streams give one application line: the two of browser-bin are merged, and the
        // streams that have Tembrel as their name or tembrel as their binary are left out.
        const QStringList expected{
            QStringLiteral("Default: tembrel_speakers"),
            QStringLiteral("Output: tembrel_speakers | Динамики"),
            QStringLiteral("Output: tembrel_headset | Гарнитура"),
            QStringLiteral("Output: tembrel_mic_feed | Микрофонная_линия"),
            QStringLiteral("Application: app:browser-bin | Браузер"),
        };
        QCOMPARE(listSources(), expected);
    }

    void brokenDescriptionFallsBackToTheName()
    {
        QVERIFY(server.loadSink(QStringLiteral("nameless_card"), QStringLiteral("(null)")));
        QVERIFY(server.setDefaultSink(QStringLiteral("nameless_card")));
        const QStringList lines = listSources();
        // value(0) gives an empty string for an empty list, so a missing line fails the comparison
        // instead of crashing the test.
        QCOMPARE(lines.value(0), QStringLiteral("Default: nameless_card"));
        QVERIFY2(lines.contains(QStringLiteral("Output: nameless_card | nameless_card")),
                 qPrintable(lines.join(QLatin1Char('\n'))));
    }

    void serverGoneGivesEmptyDefault()
    {
        QVERIFY(server.stop());
        // Having no server is not an error for the program: a non-zero exit code would have come
        // back as "<failed>".
        QCOMPARE(listSources(), QStringList{QStringLiteral("Default: ")});
    }
};

QTEST_GUILESS_MAIN(ListSourcesTest)
#include "tst_listsources.moc"
