#include "core/engine.h"
#include "tests/recorder/workerrig.h"
#include "tests/support/audioanalysis.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <cmath>

using namespace tb;
using namespace tb::test;

namespace {

constexpr double kToneHz = 700.0;
constexpr double kAmplitude = 0.5;
constexpr int kCallMs = 30000;
constexpr int kCompletionMs = 60000;
// Long enough for the graph to miss a cycle, short of a stall that loses
// audio in earnest; early enough in the call for a second break to show.
constexpr int kStallMs = 60;
constexpr int kStallAtMs = 8000;
// No sample may be further from the pure tone than -40 dB of its level. A
// sample off by e shows in the three-sample identity as 2cos(w)e at its own
// place, so the residual's limit is twice that.
constexpr double kDeviationLimit = kAmplitude * 0.01;
// Broken samples closer than this to each other are one break: a gap or a
// jump breaks a few samples at each of its edges.
constexpr qsizetype kBreakFrames = kEngineRate / 20;
// The file's last moments may end inside a block still on its way.
constexpr qsizetype kTailFrames = kEngineRate / 4;

void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

// One tone played into the default output and recorded through the worker
// in two calls of 30 s, the first right after the server started: every sample of the file must
// satisfy the sine's three-sample identity x[n-1] + x[n+1] = 2cos(w) x[n]. A
// gap, a doubled stretch, a jump of the placement, a drift correction of a
// frame or a click breaks it.
class PureToneTest : public QObject
{
    Q_OBJECT

    SoundServer server;

private slots:
    void cleanup() { server.stop(); }

    void noBrokenSample_data()
    {
        QTest::addColumn<bool>("microphone");
        QTest::addColumn<int>("stallMs");
        QTest::newRow("microphone off") << false << 0;
        QTest::newRow("microphone on") << true << 0;
        // The server held up for a moment in each call, as a loaded machine
        // does now and then: pipewire-pulse's graph then skips a cycle, and
        // every later block of a stream comes a cycle later than its count
        // says. The server's own recording breaks there; ours must not break
        // a second time when it finds the stream off its place.
        QTest::newRow("microphone on, server held up") << true << kStallMs;
    }

    void noBrokenSample()
    {
        QFETCH(bool, microphone);
        QFETCH(int, stallMs);
        QString error;
        QVERIFY2(server.start(QDir(testRoot()).filePath(QStringLiteral("pulse")), error),
                 qPrintable(error));
        ToneSpec tone;
        tone.frequency = kToneHz;
        tone.amplitude = kAmplitude;
        auto player = server.playTone(tone);
        QVERIFY(player->waitForStarted());

        WorkerRig rig;
        // The server's own recording of the same output beside each call: a
        // player that falls behind on a loaded machine breaks the tone before
        // it reaches us, and that break is in both. The first call comes
        // right after the server started, when a new stream's timing has not
        // settled yet.
        for (int call = 1; call <= 2; ++call) {
            QProcess reference;
            QVERIFY(server.recordMonitor(reference, QLatin1String(SoundServer::kSpeakers), 2));
            QString failure;
            const QList<float> audio = recorded(rig, microphone, stallMs, call, failure);
            reference.terminate();
            QVERIFY(reference.waitForFinished());
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            const QList<float> left =
                SoundServer::firstChannel(reference.readAllStandardOutput(), 2);
            const qsizetype heard = brokenSamples(left, 0);
            QVERIFY2(brokenSamples(audio, call) <= heard,
                     qPrintable(QStringLiteral("call %1: the recorder broke the tone where the "
                                               "server's own recording did not")
                                    .arg(call)));
        }
    }

private:
    QList<float> recorded(WorkerRig& rig, bool microphone, int stallMs, int call, QString& failure)
    {
        Settings settings;
        settings.source = {SourceKind::SystemOutput, QString()};
        settings.microphoneEnabled = microphone;
        settings.compressionEnabled = false;
        settings.format = AudioFormat::Wav;
        const QString part = partFile(QStringLiteral("tone-%1-%2-%3")
                                          .arg(microphone ? "mic" : "nomic")
                                          .arg(stallMs)
                                          .arg(call));
        rig.begin(settings, part);
        if (rig.waitSource(QStringLiteral("Источник: ")) < 0) {
            failure = QStringLiteral("call %1: no source").arg(call);
            return {};
        }
        if (stallMs > 0) {
            waitMs(kStallAtMs);
            if (!server.freeze(true)) {
                failure = QStringLiteral("call %1: the server was not held up").arg(call);
                return {};
            }
            // The stall itself, not a wait for anything.
            QThread::msleep(static_cast<unsigned long>(stallMs));
            server.freeze(false);
            waitMs(kCallMs - kStallAtMs);
        } else {
            waitMs(kCallMs);
        }
        rig.stop();
        QElapsedTimer clock;
        clock.start();
        while (rig.completed->count() < call && clock.elapsed() < kCompletionMs)
            rig.completed->wait(1000);
        if (rig.completed->count() < call || !rig.completed->last().value(2).toString().isEmpty()) {
            failure =
                QStringLiteral("call %1 did not complete: %2")
                    .arg(call)
                    .arg(rig.completed->count() < call ? QStringLiteral("no answer")
                                                       : rig.completed->last().value(2).toString());
            return {};
        }
        const QList<float> audio = decodeAudio(rig.completed->last().value(0).toString());
        if (audio.size() < kCallMs / 2 * (kEngineRate / kMsPerSecond))
            failure = QStringLiteral("call %1: %2 frames only").arg(call).arg(audio.size());
        return audio;
    }

    // Call 0 is the server's own recording.
    static qsizetype brokenSamples(const QList<float>& audio, int call)
    {
        // From the tone's first full cycle on: an onset is not a break.
        qsizetype first = 0;
        while (first < audio.size() && std::fabs(audio[first]) < kAmplitude / 2)
            ++first;
        first += kEngineRate / qsizetype(kToneHz);
        const double twoCos = 2.0 * std::cos(2.0 * M_PI * kToneHz / kEngineRate);
        const double limit = twoCos * kDeviationLimit;
        qsizetype broken = 0;
        qsizetype lastBroken = -kBreakFrames;
        QStringList where;
        double worst = 0.0;
        for (qsizetype n = std::max<qsizetype>(first, 1); n + 1 < audio.size() - kTailFrames; ++n) {
            const double residual =
                std::fabs(double(audio[n - 1]) + double(audio[n + 1]) - twoCos * audio[n]);
            worst = std::max(worst, residual);
            if (residual <= limit)
                continue;
            if (n - lastBroken >= kBreakFrames) {
                ++broken;
                if (where.size() < 10)
                    where << QString::number(double(n) * kMsPerSecond / kEngineRate, 'f', 1);
            }
            lastBroken = n;
        }
        qInfo("%s: %.1f s, tone from %.1f ms; breaks %lld (at %s ms), worst residual "
              "%.5f (limit %.4f)",
              call ? qPrintable(QStringLiteral("call %1").arg(call)) : "server's own recording",
              double(audio.size()) / kEngineRate, double(first) * kMsPerSecond / kEngineRate,
              static_cast<long long>(broken), qPrintable(where.join(QStringLiteral(", "))), worst,
              limit);
        return broken;
    }
};

QTEST_MAIN(PureToneTest)
#include "tst_puretone.moc"
