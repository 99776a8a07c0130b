#include "core/engine.h"
#include "tests/recorder/workerrig.h"
#include "tests/support/audioanalysis.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace tb;
using namespace tb::test;

namespace {

constexpr double kCallTone = 440.0;
constexpr double kVoiceTone = 1000.0;
constexpr double kHeard = 0.15;
constexpr qsizetype kWindow = kEngineRate / 50; // 20 ms
const QString kNoServer = QStringLiteral("Нет связи с аудиосервером — ожидаем подключения");

QString finalName(const QString& part)
{
    return part.left(part.size() - 5);
}

// The longest stretch, from `from` on, in which the tone cannot be heard;
// with `leading`, only the first one, which ends where the tone is first heard.
qint64 longestSilenceMs(const QList<float>& audio, double frequency, qsizetype from,
                        bool leading = false)
{
    qsizetype longest = 0;
    qsizetype run = 0;
    for (qsizetype at = std::max<qsizetype>(0, from); at + kWindow <= audio.size(); at += kWindow) {
        const bool silent = toneAmplitude(audio, frequency, at, kWindow) < kHeard;
        if (leading && !silent)
            break;
        run = silent ? run + kWindow : 0;
        longest = std::max(longest, run);
    }
    return framesToMs(longest);
}

bool heardAtEnd(const QList<float>& audio, double frequency)
{
    constexpr qsizetype kTail = kEngineRate / 2;
    return audio.size() > kTail &&
           toneAmplitude(audio, frequency, audio.size() - kTail, kTail) > kHeard;
}

} // namespace

// The recorder against a sound server that misbehaves: streams it ends,
// outputs it re-creates, stalls, suspended sources and a late start. What
// counts is what a listener hears in the file and what the journal says.
class CaptureResilienceTest : public QObject
{
    Q_OBJECT

    SoundServer server;
    std::unique_ptr<QProcess> callTone;
    std::unique_ptr<QProcess> voiceTone;

    void playTones(SoundServer& on)
    {
        ToneSpec call;
        call.frequency = kCallTone;
        call.amplitude = 0.3;
        call.seconds = 600;
        callTone = on.playTone(call);
        ToneSpec voice;
        voice.sink = QLatin1String(SoundServer::kMicFeed);
        voice.frequency = kVoiceTone;
        voice.amplitude = 0.3;
        voice.seconds = 600;
        voice.applicationName = QStringLiteral("Голос");
        voice.binary = QStringLiteral("voice");
        voiceTone = on.playTone(voice);
    }

    // Both sides recording, with the time into the call when they were.
    static qint64 startBoth(WorkerRig& rig, const QString& part, QElapsedTimer& sinceBegan)
    {
        Settings settings;
        settings.compressionEnabled = false;
        rig.begin(settings, part);
        if (!rig.began->wait(10000))
            return -1;
        sinceBegan.start();
        if (rig.waitSource(QStringLiteral("Источник: ")) < 0 ||
            rig.waitSource(QStringLiteral("Микрофон: ")) < 0)
            return -1;
        return sinceBegan.elapsed();
    }

    static int countEvents(const WorkerRig& rig, const QString& event, const QString& side = {})
    {
        int count = 0;
        for (int i = 0; i < rig.sources->size(); ++i) {
            const QJsonObject details = rig.sourceDetails(i);
            if (details.value(QStringLiteral("event")).toString() == event &&
                (side.isEmpty() || details.value(QStringLiteral("side")).toString() == side))
                ++count;
        }
        return count;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(server.start(QDir(testRoot()).filePath(QStringLiteral("pulse")), error),
                 qPrintable(error));
        playTones(server);
    }

    void brokenStreamsComeBack_data()
    {
        QTest::addColumn<bool>("recreate");
        QTest::addColumn<qint64>("limitMs");
        // Our record streams ended by the server: reopened, both sides.
        QTest::newRow("streams killed") << false << qint64(200);
        // The default output unloaded and loaded again under its name.
        QTest::newRow("default output re-created") << true << qint64(1000);
    }

    void brokenStreamsComeBack()
    {
        constexpr qint64 kQuickRecreateMs = 50;
        QFETCH(bool, recreate);
        QFETCH(qint64, limitMs);
        WorkerRig rig;
        QProcess reference;
        qint64 referenceMs = 0;
        qint64 playerMs = 0;
        const QString part = partFile(QStringLiteral("broken-%1").arg(recreate));
        QElapsedTimer sinceBegan;
        QVERIFY(startBoth(rig, part, sinceBegan) >= 0);
        QTest::qWait(1500);
        const int before = int(rig.sources->size());
        const qint64 actionMs = sinceBegan.elapsed();
        if (recreate) {
            QElapsedTimer clock;
            clock.start();
            QVERIFY(server.recreateSink(QLatin1String(SoundServer::kSpeakers),
                                        QStringLiteral("Динамики")));
            // Meant as a quick re-creation; a loaded machine may take longer,
            // which only makes the case harder for the program, not different.
            if (clock.elapsed() >= kQuickRecreateMs)
                qInfo("the output took %lld ms to come back", qint64(clock.elapsed()));
            // The call's own player was moved away with the sink; a new one
            // plays into the returned sink, as a call application would,
            // once the recorder is back on it. A player that gets there
            // first makes a null sink render its two seconds of buffer
            // before our stream is on the monitor, and those are lost: a
            // fault of the output switch of its own, not of the streams'
            // return, and one that a few milliseconds decide.
            QVERIFY(rig.waitSource(QStringLiteral("Источник: Динамики"), before) >= 0);
            // The server's own recording of the returned output from the
            // same moment tells how long the new player itself took to be
            // heard, which a loaded machine may stretch to a second: that
            // much of the silence is not ours.
            QVERIFY(server.recordMonitor(reference, QLatin1String(SoundServer::kSpeakers), 1));
            referenceMs = sinceBegan.elapsed();
            ToneSpec call;
            call.frequency = kCallTone;
            call.amplitude = 0.3;
            call.seconds = 600;
            callTone = server.playTone(call);
            playerMs = sinceBegan.elapsed();
        } else {
            // The warm monitors go too; the two recorded streams at least.
            QVERIFY(server.killRecordStreams(QStringLiteral("Tembrel")) >= 2);
        }
        QTest::qWait(3000);
        rig.stop();
        QVERIFY(rig.waitCompleted());
        QCOMPARE(rig.completedError(), QString());
        if (recreate) {
            reference.terminate();
            QVERIFY(reference.waitForFinished());
            const QList<float> heard =
                SoundServer::firstChannel(reference.readAllStandardOutput(), 1);
            const qint64 onsetMs = longestSilenceMs(heard, kCallTone, 0, true);
            QVERIFY2(onsetMs + kMsPerSecond < framesToMs(heard.size()),
                     "the server's own recording did not hear the new player");
            const qint64 playerLagMs = std::max<qint64>(0, referenceMs + onsetMs - playerMs);
            if (playerLagMs > 0)
                qInfo("the new player was heard %lld ms after it started", playerLagMs);
            limitMs += playerLagMs;
        }

        // Something in the journal tells what happened to the stream.
        bool explained = false;
        for (int i = before; i < rig.sources->size(); ++i) {
            const QJsonObject details = rig.sourceDetails(i);
            explained =
                explained ||
                (details.value(QStringLiteral("event")).toString() == QLatin1String("stream") &&
                 !details.value(QStringLiteral("reason")).toString().isEmpty()) ||
                details.contains(QStringLiteral("to"));
        }
        QVERIFY2(explained, qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
        if (!recreate) {
            QCOMPARE(countEvents(rig, QStringLiteral("stream"), QStringLiteral("system")), 1);
            QCOMPARE(countEvents(rig, QStringLiteral("stream"), QStringLiteral("microphone")), 1);
        }

        const QList<float> audio = decodeAudio(finalName(part));
        const qsizetype from = (actionMs - 200) * kEngineRate / kMsPerSecond;
        const qint64 call = longestSilenceMs(audio, kCallTone, from);
        QVERIFY2(call <= limitMs, qPrintable(QStringLiteral("other side silent %1 ms").arg(call)));
        if (!recreate) {
            const qint64 voice = longestSilenceMs(audio, kVoiceTone, from);
            QVERIFY2(voice <= limitMs,
                     qPrintable(QStringLiteral("microphone silent %1 ms").arg(voice)));
        }
    }

    void stalledServerIsAGap()
    {
        constexpr int kStallMs = 6000;
        WorkerRig rig;
        const QString part = partFile(QStringLiteral("stall"));
        QElapsedTimer sinceBegan;
        QVERIFY(startBoth(rig, part, sinceBegan) >= 0);
        QTest::qWait(1500);
        QVERIFY(server.freeze(true));
        QTest::qWait(kStallMs);
        QVERIFY(server.freeze(false));
        QTest::qWait(3000);
        const qint64 wallMs = sinceBegan.elapsed();
        rig.stop();
        QVERIFY(rig.waitCompleted());

        QCOMPARE(rig.completedError(), QString());
        QVERIFY2(
            qAbs(rig.completedDuration() - wallMs) <= 300,
            qPrintable(QStringLiteral("%1 of %2 ms").arg(rig.completedDuration()).arg(wallMs)));
        bool longGap = false;
        for (int i = 0; i < rig.sources->size(); ++i) {
            const QJsonObject details = rig.sourceDetails(i);
            longGap = longGap ||
                      (details.value(QStringLiteral("event")).toString() == QLatin1String("gap") &&
                       details.value(QStringLiteral("lengthMs")).toInteger() > kStallMs / 2 &&
                       details.contains(QStringLiteral("startMs")));
        }
        QVERIFY2(longGap, qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
        const QList<float> audio = decodeAudio(finalName(part));
        QVERIFY(heardAtEnd(audio, kCallTone));
        QVERIFY(heardAtEnd(audio, kVoiceTone));
    }

    // This process stood still (swapped out, stopped) while the server went
    // on: what the server held for our streams meanwhile is written where it
    // belongs, not dropped as late or taken for a loss of the server's.
    void ownStallLosesNothing_data()
    {
        QTest::addColumn<int>("stallMs");
        QTest::newRow("longer than the render waits") << 400;
        QTest::newRow("longer than it ever waits") << 1500;
    }

    void ownStallLosesNothing()
    {
        constexpr qint64 kLimitMs = 60;
        QFETCH(int, stallMs);
        WorkerRig rig;
        const QString part = partFile(QStringLiteral("own-stall-%1").arg(stallMs));
        QElapsedTimer sinceBegan;
        QVERIFY(startBoth(rig, part, sinceBegan) >= 0);
        QTest::qWait(1500);
        const qint64 actionMs = sinceBegan.elapsed();
        // Only a process of its own can wake this one; it does nothing but
        // stop and continue it.
        const pid_t self = getpid();
        const pid_t waker = fork();
        QVERIFY(waker >= 0);
        if (waker == 0) {
            const timespec stall{stallMs / 1000, long(stallMs % 1000) * 1'000'000L};
            kill(self, SIGSTOP);
            nanosleep(&stall, nullptr);
            kill(self, SIGCONT);
            _exit(0);
        }
        int status = 0;
        QCOMPARE(waitpid(waker, &status, 0), waker);
        QTest::qWait(3000);
        rig.stop();
        QVERIFY(rig.waitCompleted());
        QCOMPARE(rig.completedError(), QString());

        const QList<float> audio = decodeAudio(finalName(part));
        const qsizetype from = (actionMs - 200) * kEngineRate / kMsPerSecond;
        const qint64 call = longestSilenceMs(audio, kCallTone, from);
        const qint64 voice = longestSilenceMs(audio, kVoiceTone, from);
        QVERIFY2(
            call <= kLimitMs && voice <= kLimitMs,
            qPrintable(
                QStringLiteral("other side silent %1 ms, microphone %2 ms").arg(call).arg(voice)));
    }

    void suspendedMicrophoneBlocksNothing()
    {
        constexpr int kSuspendMs = 8000;
        constexpr qint64 kAnswerLimitMs = 100;
        // Fresh players: the earlier cases moved, stalled and replaced the
        // shared ones, and this case is about the microphone only.
        playTones(server);
        WorkerRig rig;
        const QString part = partFile(QStringLiteral("suspend"));
        QElapsedTimer sinceBegan;
        QVERIFY(startBoth(rig, part, sinceBegan) >= 0);
        QTest::qWait(1000);
        bool ok = false;
        server.pactl({QStringLiteral("suspend-source"), QLatin1String(SoundServer::kMicrophone),
                      QStringLiteral("1")},
                     &ok);
        QVERIFY(ok);
        QElapsedTimer suspended;
        suspended.start();
        qint64 slowest = 0;
        while (suspended.elapsed() < kSuspendMs) {
            QElapsedTimer answer;
            answer.start();
            rig.onThread([] {});
            slowest = std::max(slowest, answer.elapsed());
            QTest::qWait(50);
        }
        server.pactl({QStringLiteral("suspend-source"), QLatin1String(SoundServer::kMicrophone),
                      QStringLiteral("0")},
                     &ok);
        QVERIFY(ok);
        QVERIFY2(slowest <= kAnswerLimitMs, qPrintable(QString::number(slowest)));
        QTest::qWait(2500);
        rig.stop();
        QVERIFY(rig.waitCompleted());
        QCOMPARE(rig.completedError(), QString());
        const QList<float> audio = decodeAudio(finalName(part));
        const QString journal = rig.sourceTexts().join(QLatin1Char('|'));
        QVERIFY2(heardAtEnd(audio, kVoiceTone), qPrintable(journal));
        QVERIFY2(heardAtEnd(audio, kCallTone), qPrintable(journal));
    }

    void serverStartedAfterTheCall()
    {
        SoundServer late;
        const QString dir = QDir(testRoot()).filePath(QStringLiteral("late"));
        const QByteArray previous = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER",
                (QStringLiteral("unix:") + dir + QStringLiteral("/native")).toUtf8());
        {
            WorkerRig rig;
            const QString part = partFile(QStringLiteral("late"));
            Settings settings;
            settings.compressionEnabled = false;
            rig.begin(settings, part);
            QVERIFY(rig.waitSource(kNoServer) >= 0);
            const QJsonObject details = rig.sourceDetails(rig.waitSource(kNoServer));
            QCOMPARE(details.value(QStringLiteral("side")).toString(), QStringLiteral("both"));

            QString error;
            QVERIFY2(late.start(dir, error), qPrintable(error));
            std::unique_ptr<QProcess> oldCall = std::move(callTone);
            std::unique_ptr<QProcess> oldVoice = std::move(voiceTone);
            playTones(late);
            QVERIFY2(rig.waitSource(QStringLiteral("Источник: "), 0, 15000) >= 0,
                     qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
            QVERIFY2(rig.waitSource(QStringLiteral("Микрофон: "), 0, 15000) >= 0,
                     qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
            // A server that has just started holds back new captures for a
            // couple of seconds.
            QTest::qWait(6000);
            rig.stop();
            QVERIFY(rig.waitCompleted());
            QCOMPARE(rig.completedError(), QString());
            const QList<float> audio = decodeAudio(finalName(part));
            const QString journal = rig.sourceTexts().join(QLatin1Char('|'));
            QVERIFY2(heardAtEnd(audio, kCallTone), qPrintable(journal));
            QVERIFY2(heardAtEnd(audio, kVoiceTone), qPrintable(journal));
        }
        qputenv("PULSE_SERVER", previous);
    }

    void callThatHeardNothingSaysSo()
    {
        const QByteArray previous = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", "unix:/nonexistent/tembrel/native");
        {
            WorkerRig rig;
            const QString part = partFile(QStringLiteral("empty"));
            rig.begin(Settings{}, part);
            QVERIFY(rig.waitSource(QStringLiteral("Звук не поступает"), 0, 10000) >= 0);
            rig.stop();
            QVERIFY(rig.waitCompleted());
            QCOMPARE(countEvents(rig, QStringLiteral("empty")), 1);
        }
        qputenv("PULSE_SERVER", previous);
    }
};

QTEST_GUILESS_MAIN(CaptureResilienceTest)
#include "tst_captureresilience.moc"
