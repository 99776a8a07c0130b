#include "core/engine.h"
#include "tests/recorder/lossrig.h"
#include "tests/recorder/workerrig.h"
#include "tests/support/audioanalysis.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace tb;
using namespace tb::test;
using namespace tb::test::loss;

namespace {

// The goals are asserted with a margin for a loaded machine.
constexpr int kMargin = 2;
const QString kCallProgram = QStringLiteral("Звонок на гарнитуре");
const QString kHeadsetName = QStringLiteral("Гарнитура");
constexpr int kCardHeardMs = 5000;

// Sleeps in the event loop, so the worker's signals keep arriving.
void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

// What a listener misses of each side when a recording starts, resumes or
// follows the default output to another card. The server has none of the
// rig's small recorders on its monitors and its players keep their default
// buffers, as on a desktop: its null sinks then render two seconds ahead,
// and a monitor stream opened cold hears nothing until they render again.
// The call's own program records the microphone, as during any call.
class TimelineLossTest : public QObject
{
    Q_OBJECT

    SoundServer server;

private slots:
    void cleanup() { server.stop(); }

    void lossAroundChanges_data()
    {
        QTest::addColumn<QString>("change"); // start, resume, switch
        QTest::addColumn<int>("playedMs");   // how long the players played before

        QTest::newRow("start, players just started") << "start" << 300;
        QTest::newRow("start, sink busy") << "start" << 3000;
        QTest::newRow("resume") << "resume" << 3000;
        QTest::newRow("default output switched") << "switch" << 3000;
        // The chosen card unplugged: the call's playback moves to the
        // default output, and so does the recording.
        QTest::newRow("chosen card gone, fallback") << "fallback" << 3000;
        // Then plugged back: the recording returns to it, and the call's
        // playback is moved back there.
        QTest::newRow("chosen card back, return") << "return" << 3000;
    }

    void lossAroundChanges()
    {
        QFETCH(QString, change);
        QFETCH(int, playedMs);

        server.setKeepAlive(false);
        QString error;
        QVERIFY2(server.start(QDir(testRoot()).filePath(QStringLiteral("pulse")), error),
                 qPrintable(error));
        // The program runs before the call: its worker exists and has settled.
        WorkerRig rig;
        waitMs(kProgramAgeMs);

        std::vector<std::unique_ptr<QProcess>> players;
        QProcess reference;
        QElapsedTimer sinceMove;
        qint64 cardHeardMs = -1;
        ToneSpec other;
        other.frequency = kOtherSideHz;
        other.amplitude = kAmplitude;
        other.defaultBuffers = true;
        const bool returns = change == QLatin1String("return");
        const bool chosenCard = change == QLatin1String("fallback") || returns;
        if (chosenCard) {
            other.sink = QLatin1String(SoundServer::kHeadset);
            other.applicationName = kCallProgram;
        }
        players.push_back(server.playTone(other));
        if (change == QLatin1String("switch")) {
            other.sink = QLatin1String(SoundServer::kHeadset);
            other.frequency = kSecondCardHz;
            players.push_back(server.playTone(other));
        }
        ToneSpec voice;
        voice.sink = QLatin1String(SoundServer::kMicFeed);
        voice.frequency = kMicrophoneHz;
        voice.amplitude = kAmplitude;
        voice.defaultBuffers = true;
        players.push_back(server.playTone(voice));
        players.push_back(server.holdMicrophone());
        for (const auto& player : players)
            QVERIFY(player->waitForStarted());
        waitMs(playedMs);

        Settings settings;
        settings.source =
            chosenCard ? Selection{SourceKind::OutputDevice, QLatin1String(SoundServer::kHeadset)}
                       : Selection{SourceKind::SystemOutput, QString()};
        settings.microphoneEnabled = true;
        settings.compressionEnabled = false;
        settings.format = AudioFormat::Wav;
        // A bare recording of the microphone opened with the call: how long
        // the server itself takes, from a connected client's request, to
        // hand a new stream its first audio. On a loaded machine
        // pipewire-pulse links a new stream only after 60-150 ms, and no
        // program hears the microphone before that.
        QProcess probe;
        QElapsedTimer sinceConnected;
        qint64 probeHeardMs = -1;
        connect(&probe, &QProcess::readyReadStandardError, &probe, [&] {
            if (!sinceConnected.isValid() &&
                probe.readAllStandardError().contains("Connection established"))
                sinceConnected.start();
        });
        connect(&probe, &QProcess::readyReadStandardOutput, &probe, [&] {
            if (probeHeardMs < 0 && sinceConnected.isValid())
                probeHeardMs = sinceConnected.elapsed();
            probe.readAllStandardOutput();
        });
        QVERIFY(server.recordSource(probe, QLatin1String(SoundServer::kMicrophone), 1,
                                    {QStringLiteral("--verbose")}));
        static int call = 0;
        rig.begin(settings, partFile(QStringLiteral("loss-%1.wav").arg(++call)));
        QVERIFY(rig.waitSource(QStringLiteral("Источник: ")) >= 0);
        waitMs(kPartMs);
        if (change == QLatin1String("resume")) {
            rig.pause();
            waitMs(kPausedMs);
            rig.resume();
            waitMs(kPartMs);
        } else if (change == QLatin1String("switch")) {
            const int from = int(rig.sourceTexts().size());
            QVERIFY(server.setDefaultSink(QLatin1String(SoundServer::kHeadset)));
            QVERIFY(rig.waitSource(QStringLiteral("Источник: "), from) >= 0);
            waitMs(kPartMs);
        } else if (chosenCard) {
            const int from = int(rig.sourceTexts().size());
            QVERIFY(server.unloadSink(QLatin1String(SoundServer::kHeadset)));
            QVERIFY(rig.waitSource(QStringLiteral("Системное устройство: "), from) >= 0);
            waitMs(kPartMs);
            if (returns) {
                const int back = int(rig.sourceTexts().size());
                QVERIFY(server.loadSink(QLatin1String(SoundServer::kHeadset), kHeadsetName));
                QVERIFY(server.recordMonitor(reference, QLatin1String(SoundServer::kHeadset), 1));
                connect(&reference, &QProcess::readyReadStandardOutput, this, [&] {
                    const QByteArray data = reference.readAllStandardOutput();
                    if (cardHeardMs >= 0 || !sinceMove.isValid())
                        return;
                    const QList<float> samples = SoundServer::firstChannel(data, 1);
                    if (std::any_of(samples.begin(), samples.end(), [](float sample) {
                            return std::abs(sample) > kAmplitude * kPresent;
                        }))
                        cardHeardMs = sinceMove.elapsed();
                });
                // As the server does with a stream whose card comes back,
                // or the user in the desktop's mixer.
                sinceMove.start();
                QVERIFY(server.moveSinkInputs(kCallProgram, QLatin1String(SoundServer::kHeadset)));
                QVERIFY(rig.waitSource(QStringLiteral("Источник: "), back) >= 0);
                QTRY_VERIFY2_WITH_TIMEOUT(cardHeardMs >= 0,
                                          "the server's own recording never heard the card",
                                          kCardHeardMs);
                waitMs(kPartMs);
            }
        }
        rig.stop();
        reference.disconnect(this);
        probe.terminate();
        QVERIFY(probe.waitForFinished());
        QVERIFY(probeHeardMs >= 0);
        QVERIFY(rig.waitCompleted());
        QCOMPARE(rig.completedError(), QString());
        const QList<float> audio = decodeAudio(rig.completedPath());
        QVERIFY(audio.size() > kEngineRate);

        const ToneLoss otherSide =
            toneLoss(audio, {kOtherSideHz, kSecondCardHz}, kAmplitude * kPresent, kTailWindows);
        const ToneLoss microphone =
            toneLoss(audio, {kMicrophoneHz}, kAmplitude * kPresent, kTailWindows);
        qInfo("missing: other side %lld ms at the start (goal %lld), %lld ms later (from %lld "
              "ms); microphone %lld ms at the start, %lld ms later (from %lld ms); a bare "
              "recording of the microphone heard it after %lld ms",
              otherSide.startMs, kStartGoalMs, otherSide.laterMs, otherSide.gapAtMs,
              microphone.startMs, microphone.laterMs, microphone.gapAtMs, probeHeardMs);
        qint64 laterGoal = change == QLatin1String("resume") ? kResumeGoalMs : kSwitchGoalMs;
        if (returns) {
            // A null sink loaded less than two seconds before still sleeps
            // through the silence it rendered ahead when it came: PulseAudio
            // drops as much of the playback moved onto it, and the card
            // carries nothing to anyone meanwhile. That long is the
            // server's, not ours.
            qInfo("the card itself carried the playback %lld ms after it moved", cardHeardMs);
            laterGoal += cardHeardMs / kMargin;
        }
        // The microphone's start is the program's within its goal after the
        // server's own delay, however long that is.
        const qint64 microphoneStartLimit =
            std::max(kStartGoalMs * kMargin, probeHeardMs + kStartGoalMs);
        bool overGoal =
            microphone.startMs > microphoneStartLimit || otherSide.startMs > kStartGoalMs * kMargin;
        for (const ToneLoss& side : {otherSide, microphone}) {
            QVERIFY(side.startMs >= 0);
            overGoal = overGoal || side.laterMs > laterGoal * kMargin;
        }
        QVERIFY2(!overGoal, "a side missed more than its goal allows");
    }
};

QTEST_MAIN(TimelineLossTest)
#include "tst_timelineloss.moc"
