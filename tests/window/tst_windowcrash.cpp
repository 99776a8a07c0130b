#include "tests/support/audioanalysis.h"
#include "tests/support/soundserver.h"
#include "tests/window/windowrig.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <cstdio>

using namespace tb;
using namespace tb::test;

namespace {

constexpr auto kChildVariable = "TB_WINDOW_CRASH_CHILD";
constexpr int kChildMs = 30000;
constexpr int kSecondsBeforeKill = 3;

// The child: the window in a process of its own, recording until it is
// killed. It says when it has recorded for a few seconds.
int runChild(const QString& dataDir)
{
    initWindowTestProcess();
    Window window(dataDir);
    window.show();
    window.findChild<QPushButton*>(QStringLiteral("record"))->click();
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, &window, [&] {
        // The title shows whole seconds as they are reported; a loaded
        // machine may skip one, so any time from the wanted one on counts.
        static const QRegularExpression shown(QStringLiteral(" — (\\d+):(\\d\\d):(\\d\\d)"));
        const QRegularExpressionMatch match = shown.match(window.windowTitle());
        const int seconds = match.hasMatch()
                                ? match.captured(1).toInt() * 3600 +
                                      match.captured(2).toInt() * 60 + match.captured(3).toInt()
                                : 0;
        if (seconds >= kSecondsBeforeKill) {
            watch.stop();
            std::fputs("RUNNING\n", stdout);
            std::fflush(stdout);
        }
    });
    watch.start();
    return QApplication::exec();
}

} // namespace

// SIGKILL of the whole process mid-call, then a new start of the real binary
// on the same library.
class WindowCrashTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QProcess> callTone;

private slots:
    void initTestCase()
    {
        initWindowTestProcess();
        auto server = SoundServer::shared();
        QVERIFY(server);
        ToneSpec call;
        call.amplitude = 0.3;
        call.seconds = 300;
        callTone = server->playTone(call);
        QVERIFY(callTone);
    }

    void killedMidCallBecomesInterrupted()
    {
        const Settings settings = testSettings(QStringLiteral("crash"));
        saveSettings(settings);
        const QString dataDir = dataDirFor(QStringLiteral("crash"));

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kChildVariable), dataDir);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(child.canReadLine() || child.state() != QProcess::Running,
                                 kChildMs);
        QCOMPARE(child.readLine().trimmed(), QByteArray("RUNNING"));
        // The row follows about once a second; what it says at the kill is
        // what the crash keeps.
        QTRY_VERIFY_WITH_TIMEOUT(libraryRows(dataDir).value(0).durationMs >= 2000, kChildMs);
        child.kill();
        QVERIFY(child.waitForFinished());
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        const Recording left = libraryRows(dataDir).value(0);
        QCOMPARE(left.status, RecordingStatus::Recording);
        QVERIFY(left.path.endsWith(QStringLiteral(".part")));
        QVERIFY(QFileInfo::exists(left.path));

        QProcess next;
        next.setProcessChannelMode(QProcess::ForwardedChannels);
        next.start(tembrelBinary(),
                   {QStringLiteral("--data-dir"), dataDir, QStringLiteral("--smoke-test")});
        QVERIFY(next.waitForFinished(kChildMs));
        QCOMPARE(next.exitStatus(), QProcess::NormalExit);
        QCOMPARE(next.exitCode(), 0);

        const Recording row = libraryRows(dataDir).value(0);
        QCOMPARE(row.id, left.id);
        QCOMPARE(row.status, RecordingStatus::Interrupted);
        QCOMPARE(row.path, left.path);
        QVERIFY(row.durationMs >= 2000);
        QVERIFY(row.ended.isValid());
        QVERIFY(QFileInfo::exists(row.path));

        // The audio is in the file up to about the last report.
        QString error;
        const QList<float> samples = decodeAudio(row.path, {}, &error);
        QVERIFY2(!samples.isEmpty(), qPrintable(error));
        const qint64 decodedMs = samples.size() / 48;
        QVERIFY2(decodedMs >= row.durationMs - 1000,
                 qPrintable(QStringLiteral("%1 vs %2").arg(decodedMs).arg(row.durationMs)));
        QVERIFY(toneAmplitude(samples, 440, samples.size() / 2, 24000) > 0.02);
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString childData = qEnvironmentVariable(kChildVariable);
    if (!childData.isEmpty())
        return runChild(childData);
    WindowCrashTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windowcrash.moc"
