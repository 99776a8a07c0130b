/*
 * Drives a recording worker against a sound server of the test's own while sinks, the default
 * output, the microphone or an application's stream appear and vanish. A test usually plays tones
 * of different pitch into different sinks, starts the recording through WorkerRig, changes the
 * server and waits for the announcement that should follow. waitSource hands back the position of
 * a matching announcement, and later searches start from it, so the order of events is checked
 * along with their presence. Where the sound matters too, the finished file is decoded after
 * stop() and waitCompleted(), and the pitch found in a stretch tells which device was recorded
 * there.
 */
#include "core/engine.h"
#include "tests/recorder/workerrig.h"
#include "tests/support/audioanalysis.h"

#include <QElapsedTimer>
#include <QFileInfo>

using namespace tb;
using namespace tb::test;

// Devices that come and go during a recording: the recording never stops,
// it follows them and says so.
class RecorderFallbackTest : public QObject
{
    Q_OBJECT

    SoundServer server;

    // Format and compression are the same for each test, so recordings differ only in source and
    // microphone. For SystemOutput the id is left empty, since the default output is meant and not
    // a certain device.
    static Settings settingsFor(SourceKind kind, const QString& id, bool microphone = false)
    {
        Settings settings;
        settings.source = {kind, id};
        settings.microphoneEnabled = microphone;
        settings.compressionEnabled = false;
        settings.format = AudioFormat::Wav;
        return settings;
    }

private slots:
    // Qt Test runs this before each test function. The tests unload sinks and move the default, so
    // each needs a server with its full set of devices again.
    void init()
    {
        QString error;
        QVERIFY2(server.start(QDir(testRoot()).filePath(QStringLiteral("pulse")), error),
                 qPrintable(error));
    }

    // Qt Test also calls this after a test function that failed halfway, so a failed check leaves
    // no server running for the next init().
    void cleanup() { server.stop(); }

    // Each card carries its own pitch, 660 Hz for the headset and 330 Hz for the speakers, so the
    // decoded file shows which of them was recorded at a given time. The 600 s outlast the test,
    // so a tone does not end by itself.
    void chosenCardFallsBackAndReturns()
    {
        ToneSpec headset;
        headset.sink = QLatin1String(SoundServer::kHeadset);
        headset.frequency = 660;
        headset.seconds = 600;
        ToneSpec speakers;
        speakers.frequency = 330;
        speakers.seconds = 600;
        speakers.binary = QStringLiteral("other");
        auto onHeadset = server.playTone(headset);
        auto onSpeakers = server.playTone(speakers);

        WorkerRig rig;
        const QString part = partFile(QStringLiteral("fallback"));
        rig.begin(settingsFor(SourceKind::OutputDevice, QLatin1String(SoundServer::kHeadset)),
                  part);
        // A negative result means the announcement did not come in time; otherwise it is the index
        // that sourceDetails() takes and that the next search starts from.
        const int chosen = rig.waitSource(QStringLiteral("Источник: Гарнитура"));
        QVERIFY(chosen >= 0);
        QJsonObject details = rig.sourceDetails(chosen);
        // The first source has no predecessor, so "from" is empty.
        QCOMPARE(details.value(QStringLiteral("from")).toString(), QString());
        QCOMPARE(details.value(QStringLiteral("to")).toString(),
                 QLatin1String(SoundServer::kHeadset));
        QCOMPARE(details.value(QStringLiteral("preferred")).toString(),
                 QLatin1String(SoundServer::kHeadset));
        QCOMPARE(details.value(QStringLiteral("fallback")).toBool(), false);
        // A capture that has just started may stall for up to 2 s.
        QTest::qWait(3000);

        // Card unplugged: the default output is recorded instead.
        QElapsedTimer clock;
        // Started before the sink is unloaded, so the 3 s limit below covers the unloading as well
        // as the recorder's move to the speakers.
        clock.start();
        QVERIFY(server.unloadSink(QLatin1String(SoundServer::kHeadset)));
        const int fallback =
            rig.waitSource(QStringLiteral("Системное устройство: Динамики"), chosen);
        QVERIFY2(fallback >= 0, qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        details = rig.sourceDetails(fallback);
        QCOMPARE(details.value(QStringLiteral("fallback")).toBool(), true);
        QCOMPARE(details.value(QStringLiteral("from")).toString(),
                 QLatin1String(SoundServer::kHeadset));
        QCOMPARE(details.value(QStringLiteral("to")).toString(),
                 QLatin1String(SoundServer::kSpeakers));
        // Leaves a stretch of the 330 Hz tone in the file for the check of its middle part.
        QTest::qWait(1500);

        // Plugged back: the chosen card is taken back.
        QVERIFY(server.loadSink(QLatin1String(SoundServer::kHeadset), QStringLiteral("Гарнитура")));
        // The first headset tone was started on the sink that is now gone; the newly loaded one
        // needs a tone of its own to be recognised by.
        onHeadset = server.playTone(headset);
        const int back = rig.waitSource(QStringLiteral("Источник: Гарнитура"), fallback);
        QVERIFY2(back >= 0, qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
        QCOMPARE(rig.sourceDetails(back).value(QStringLiteral("fallback")).toBool(), false);
        // A freshly loaded null sink may stall a new capture for up to 2 s.
        QTest::qWait(3500);

        rig.stop();
        QVERIFY(rig.waitCompleted());
        QCOMPARE(rig.completedError(), QString());
        // One completion for the whole recording: neither change of device may have split it in
        // two.
        QCOMPARE(rig.completed->count(), 1);
        const QList<float> audio = decodeAudio(part.left(part.size() - 5));
        // The file covers the whole time, and each stretch holds its card.
        QVERIFY2(qAbs(audio.size() / 48 - rig.completedDuration()) < 50,
                 qPrintable(QString::number(audio.size())));
        // Loudest quarter second of a tone within [from, to) seconds.
        const auto loudest = [&audio](double frequency, double from, double to) {
            // Windows of 12000 frames start 6000 apart and so overlap by half: for 0 to 3 s they
            // start at 0, 6000 and so on up to 132000. Taking the loudest lets a stretch pass
            // although a stalled capture left part of it silent. A range too short for one window
            // gives 0 and fails the check.
            double best = 0.0;
            for (qsizetype at = qsizetype(from * kEngineRate);
                 at + 12000 <= qsizetype(to * kEngineRate) && at + 12000 <= audio.size();
                 at += 6000)
                best = std::max(best, toneAmplitude(audio, frequency, at, 12000));
            return best;
        };
        // The waits alone add up to 3 + 1.5 + 3.5 = 8 s. In a file of that length the middle range
        // is 3 to 4.5 s, the time on the speakers, and the last 2 s start at 6 s, leaving at least
        // 1.5 s of headset tone even after a stall of 2 s.
        const double seconds = static_cast<double>(audio.size()) / double(kEngineRate);
        QVERIFY2(loudest(660, 0, 3) > 0.2, qPrintable(QString::number(loudest(660, 0, 3))));
        QVERIFY2(loudest(330, 3, seconds - 3.5) > 0.2,
                 qPrintable(QString::number(loudest(330, 3, seconds - 3.5))));
        QVERIFY2(loudest(660, seconds - 2, seconds) > 0.2,
                 qPrintable(QString::number(loudest(660, seconds - 2, seconds))));
    }

    // Both sinks stay loaded here and only the server's default changes. No tone is played, so the
    // announcements are checked and not the sound.
    void systemOutputFollowsTheDefault()
    {
        WorkerRig rig;
        rig.begin(settingsFor(SourceKind::SystemOutput, QString()),
                  partFile(QStringLiteral("default")));
        const int first = rig.waitSource(QStringLiteral("Источник: Динамики"));
        QVERIFY(first >= 0);
        QVERIFY(server.setDefaultSink(QLatin1String(SoundServer::kHeadset)));
        const int moved = rig.waitSource(QStringLiteral("Источник: Гарнитура"), first);
        QVERIFY2(moved >= 0, qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
        rig.stop();
        QVERIFY(rig.waitCompleted());
        QCOMPARE(rig.completedError(), QString());
    }

    // The default output unplugged and plugged back, again and again, with
    // the microphone on: each time the call follows it there and back, and
    // the returned output is what the file ends with.
    void defaultOutputReturns()
    {
        constexpr int kRounds = 3;
        constexpr int kAwayMs = 4000;
        // Passed to waitSource as its limit: the returned output must be announced within 3 s of
        // being loaded and given its tone.
        constexpr int kFollowMs = 3000;
        ToneSpec speakers;
        speakers.frequency = 330;
        speakers.seconds = 600;
        ToneSpec headset = speakers;
        headset.sink = QLatin1String(SoundServer::kHeadset);
        headset.frequency = 660;
        headset.binary = QStringLiteral("other");
        auto onSpeakers = server.playTone(speakers);
        auto onHeadset = server.playTone(headset);

        WorkerRig rig;
        const QString part = partFile(QStringLiteral("default-returns"));
        rig.begin(settingsFor(SourceKind::SystemOutput, QString(), true), part);
        int last = rig.waitSource(QStringLiteral("Источник: Динамики"));
        QVERIFY(last >= 0);
        for (int round = 0; round < kRounds; ++round) {
            QVERIFY(server.unloadSink(QLatin1String(SoundServer::kSpeakers)));
            // Whichever output the server falls back to is accepted. The search has to start after
            // last, because the announcement found there would match this shorter text too.
            const int away = rig.waitSource(QStringLiteral("Источник: "), last + 1);
            QVERIFY2(away >= 0, qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
            QTest::qWait(kAwayMs);
            QVERIFY(
                server.loadSink(QLatin1String(SoundServer::kSpeakers), QStringLiteral("Динамики")));
            onSpeakers = server.playTone(speakers);
            QElapsedTimer clock;
            clock.start();
            last = rig.waitSource(QStringLiteral("Источник: Динамики"), away + 1, kFollowMs);
            QVERIFY2(last >= 0, qPrintable(QStringLiteral("round %1: %2")
                                               .arg(round)
                                               .arg(rig.sourceTexts().join(QLatin1Char('|')))));
        }
        // A freshly loaded null sink may stall a new capture for up to 2 s.
        QTest::qWait(3000);
        rig.stop();
        QVERIFY(rig.waitCompleted());
        QCOMPARE(rig.completedError(), QString());
        const QList<float> audio = decodeAudio(part.left(part.size() - 5));
        // Half a second at the very end. The wait of 3 s before stop() outlasts a stall of 2 s, so
        // the 330 Hz tone of the returned speakers must fill it.
        constexpr qsizetype kTail = kEngineRate / 2;
        QVERIFY(audio.size() > kTail);
        const double returned = toneAmplitude(audio, 330, audio.size() - kTail, kTail);
        QVERIFY2(returned > 0.2, qPrintable(QString::number(returned)));
        // The other sinks stay loaded in each round, so the recorder must not have reported a lack
        // of outputs even in passing.
        QCOMPARE(
            rig.sourceTexts().count(QStringLiteral("Нет устройства вывода — ожидаем подключения")),
            0);
    }

    // With every output gone there is no output, even on a server that keeps
    // a dummy one in their place; an output that comes is taken at once.
    void noOutputIsSaid()
    {
        const QString noOutput = QStringLiteral("Нет устройства вывода — ожидаем подключения");
        WorkerRig rig;
        const QString part = partFile(QStringLiteral("no-output"));
        rig.begin(settingsFor(SourceKind::SystemOutput, QString()), part);
        const int first = rig.waitSource(QStringLiteral("Источник: Динамики"));
        QVERIFY(first >= 0);
        // kMicFeed is the sink whose sound is heard as the microphone, so the microphone goes
        // before it. It has to go too: as a sink it could still be taken for an output.
        QVERIFY(server.unloadMicrophone());
        for (const char* sink :
             {SoundServer::kSpeakers, SoundServer::kHeadset, SoundServer::kMicFeed})
            QVERIFY(server.unloadSink(QLatin1String(sink)));
        const int none = rig.waitSource(noOutput, first + 1);
        QVERIFY2(none >= 0, qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
        // Gives a wrong choice time to be announced. The search after it has a limit of 0 and
        // looks only at what has already arrived, where -1 means no match.
        QTest::qWait(1500);
        // Nothing else was taken for an output meanwhile.
        QCOMPARE(rig.waitSource(QStringLiteral("Источник: "), none + 1, 0), -1);

        QVERIFY(server.loadSink(QLatin1String(SoundServer::kHeadset), QStringLiteral("Гарнитура")));
        const int back = rig.waitSource(QStringLiteral("Источник: Гарнитура"), none + 1);
        QVERIFY2(back >= 0, qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
        rig.stop();
        QVERIFY(rig.waitCompleted());
        QCOMPARE(rig.completedError(), QString());
    }

    void applicationIsAwaited()
    {
        WorkerRig rig;
        rig.begin(settingsFor(SourceKind::Application, QStringLiteral("app:latecall")),
                  partFile(QStringLiteral("app")));
        QVERIFY(rig.waitSource(QStringLiteral("Ожидаем аудиопоток выбранного приложения")) >= 0);
        QTest::qWait(2500);
        // Exactly one announcement after 2.5 s of waiting: the recorder must not repeat it while
        // the application stays silent.
        QCOMPARE(
            rig.sourceTexts().count(QStringLiteral("Ожидаем аудиопоток выбранного приложения")), 1);

        ToneSpec late;
        // This name after "app:" is the id the recording was started with, which is how the late
        // stream is recognised; applicationName only supplies the announced text.
        late.binary = QStringLiteral("latecall");
        late.applicationName = QStringLiteral("Поздний звонок");
        late.seconds = 600;
        auto player = server.playTone(late);
        const int started = rig.waitSource(QStringLiteral("Источник: Поздний звонок"));
        QVERIFY2(started >= 0, qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
        QCOMPARE(rig.sourceDetails(started).value(QStringLiteral("to")).toString(),
                 QStringLiteral("app:latecall"));
        rig.stop();
        QVERIFY(rig.waitCompleted());
        QCOMPARE(rig.completedError(), QString());
    }

    void microphoneComesAndGoes()
    {
        ToneSpec call;
        call.frequency = 440;
        call.amplitude = 0.3;
        call.seconds = 600;
        auto caller = server.playTone(call);
        // Copies the amplitude of 0.3 and the length from call; only the sink, pitch and binary
        // differ. Played into kMicFeed, this tone reaches the recording through the microphone.
        ToneSpec voice = call;
        voice.sink = QLatin1String(SoundServer::kMicFeed);
        voice.frequency = 1000;
        voice.binary = QStringLiteral("voice");
        auto speaker = server.playTone(voice);

        WorkerRig rig;
        const QString part = partFile(QStringLiteral("microphone"));
        rig.begin(settingsFor(SourceKind::SystemOutput, QString(), true), part);
        const int opened = rig.waitSource(QStringLiteral("Микрофон: "));
        QVERIFY2(opened >= 0, qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
        QCOMPARE(rig.sourceDetails(opened).value(QStringLiteral("id")).toString(),
                 QLatin1String(SoundServer::kMicrophone));

        QVERIFY(server.unloadMicrophone());
        // The space in place of a colon matters: it matches both messages about a lost microphone,
        // but not "Микрофон: ", which announces an opened one.
        const int gone = rig.waitSource(QStringLiteral("Микрофон "), opened + 1);
        QVERIFY2(gone >= 0, qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
        QTest::qWait(2500);
        const QStringList texts = rig.sourceTexts();
        // Either message may be missing, depending on what the recorder found when the microphone
        // went, but neither may be repeated during the wait.
        QVERIFY(texts.count(QStringLiteral("Микрофон отключился — выбираем доступный микрофон")) <=
                1);
        QVERIFY(texts.count(QStringLiteral("Микрофон недоступен — ожидаем подключения")) <= 1);

        QVERIFY(server.loadMicrophone());
        const int back = rig.waitSource(QStringLiteral("Микрофон: "), opened + 1, 10000);
        QVERIFY2(back >= 0, qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
        QTest::qWait(3000);
        rig.stop();
        QVERIFY(rig.waitCompleted());
        QCOMPARE(rig.completedError(), QString());

        // While the microphone was away the server's default input was the
        // monitor we record; its return must not carry the other side's
        // stream onto the microphone: both are still heard apart.
        const QList<float> audio = decodeAudio(part.left(part.size() - 5));
        const qsizetype tail = audio.size() - 24000;
        // Both tones were played at 0.3. Below 0.2 a side is missing or weakened; above 0.4 it was
        // mixed in more than once, as the 440 Hz tone added to itself in phase would give 0.6.
        const double other = toneAmplitude(audio, 440, tail, 24000);
        const double mine = toneAmplitude(audio, 1000, tail, 24000);
        QVERIFY2(other > 0.2 && other < 0.4, qPrintable(QString::number(other)));
        QVERIFY2(mine > 0.2 && mine < 0.4, qPrintable(QString::number(mine)));
    }
};

// Runs the tests under a QCoreApplication, which provides the event loop the waits need without
// requiring a display.
QTEST_GUILESS_MAIN(RecorderFallbackTest)
#include "tst_recorderfallback.moc"
