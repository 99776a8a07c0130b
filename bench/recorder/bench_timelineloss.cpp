// What a listener misses of each side when a recording starts, resumes or
// follows the default output to another card, on a private PulseAudio (or,
// with TEMBREL_TEST_SERVER_KIND=pipewire, pipewire-pulse) server without the
// test rig's keep-alive recorders, as a desktop has it; players with their
// default buffers keep both cards and the microphone's feed busy. The peer
// is what a user would run instead: parec started on the output's monitor at
// the moment the call starts. Cases take turns over several runs.
//   bench_timelineloss [runs]   runs default 5

#include "core/engine.h"
#include "core/settings.h"
#include "recorder/recorderworker.h"
#include "tests/recorder/lossrig.h"
#include "tests/recorder/workerrig.h"
#include "tests/support/audioanalysis.h"
#include "tests/support/soundserver.h"
#include "tests/support/spread.h"
#include "tests/support/testpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace tb;
using namespace tb::test;
using namespace tb::test::loss;

namespace {

constexpr int kDefaultRuns = 5;
constexpr int kMaxRuns = 50;
constexpr int kPeerMs = 3000;

void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Case
{
    const char* name;
    const char* change;
    qint64 goalMs;
    // Missing per run: at the start, and later (around the change).
    std::vector<double> otherStart, otherLater, microphoneStart, microphoneLater;
};

bool recordOurs(Case& entry, int run, const SoundServer& server)
{
    WorkerRig rig;
    waitMs(kProgramAgeMs);
    Settings settings;
    settings.source = {SourceKind::SystemOutput, QString()};
    settings.microphoneEnabled = true;
    settings.compressionEnabled = false;
    settings.format = AudioFormat::Wav;
    const QString part =
        partFile(QStringLiteral("loss-%1-%2.wav").arg(QLatin1String(entry.change)).arg(run));
    rig.begin(settings, part);
    if (rig.waitSource(QStringLiteral("Источник: ")) < 0)
        return false;
    waitMs(kPartMs);
    if (std::strcmp(entry.change, "resume") == 0) {
        rig.pause();
        waitMs(kPausedMs);
        rig.resume();
        waitMs(kPartMs);
    } else if (std::strcmp(entry.change, "switch") == 0) {
        const int from = int(rig.sourceTexts().size());
        if (!server.setDefaultSink(QLatin1String(SoundServer::kHeadset)) ||
            rig.waitSource(QStringLiteral("Источник: "), from) < 0)
            return false;
        waitMs(kPartMs);
    }
    rig.stop();
    if (!rig.waitCompleted() || !rig.completedError().isEmpty())
        return false;
    server.setDefaultSink(QLatin1String(SoundServer::kSpeakers));
    const QList<float> audio = decodeAudio(rig.completedPath());
    const double present = kAmplitude * kPresent;
    const ToneLoss other = toneLoss(audio, {kOtherSideHz, kSecondCardHz}, present, kTailWindows);
    const ToneLoss microphone = toneLoss(audio, {kMicrophoneHz}, present, kTailWindows);
    if (other.startMs < 0 || microphone.startMs < 0)
        return false;
    entry.otherStart.push_back(double(other.startMs));
    entry.otherLater.push_back(double(other.laterMs));
    entry.microphoneStart.push_back(double(microphone.startMs));
    entry.microphoneLater.push_back(double(microphone.laterMs));
    return true;
}

// parec on the default output's monitor, started as the call starts. Its
// file holds only what arrived, so what is missing is the wall time it
// recorded less the audio it got, before the tone's own onset in it. It
// starts on a server where nothing has recorded for a while, as on a desktop
// without the program.
bool recordPeer(std::vector<double>& startMs, const SoundServer& server)
{
    waitMs(kProgramAgeMs);
    QProcess parec;
    QElapsedTimer clock;
    clock.start();
    if (!server.recordMonitor(parec, QLatin1String(SoundServer::kSpeakers), 1))
        return false;
    waitMs(kPeerMs);
    parec.terminate();
    const qint64 recordedMs = clock.elapsed();
    if (!parec.waitForFinished())
        return false;
    const QList<float> heard = SoundServer::firstChannel(parec.readAllStandardOutput(), 1);
    const ToneLoss loss = toneLoss(heard, {kOtherSideHz}, kAmplitude * kPresent, 0);
    const qint64 absentMs = std::max<qint64>(0, recordedMs - framesToMs(heard.size()));
    startMs.push_back(double(absentMs + std::max<qint64>(0, loss.startMs)));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs =
        argc > 1 ? std::clamp(QString::fromLocal8Bit(argv[1]).toInt(), 1, kMaxRuns) : kDefaultRuns;
    SoundServer server;
    server.setKeepAlive(false);
    QString error;
    if (!server.startInScratchFolder(error)) {
        std::fprintf(stderr, "cannot start a sound server: %s\n", qPrintable(error));
        return 1;
    }
    std::vector<std::unique_ptr<QProcess>> players;
    ToneSpec other;
    other.frequency = kOtherSideHz;
    other.amplitude = kAmplitude;
    other.seconds = 3600;
    other.defaultBuffers = true;
    players.push_back(server.playTone(other));
    ToneSpec second = other;
    second.sink = QLatin1String(SoundServer::kHeadset);
    second.frequency = kSecondCardHz;
    players.push_back(server.playTone(second));
    ToneSpec voice = other;
    voice.sink = QLatin1String(SoundServer::kMicFeed);
    voice.frequency = kMicrophoneHz;
    players.push_back(server.playTone(voice));
    players.push_back(server.holdMicrophone());

    std::vector<Case> cases{{"start", "start", kStartGoalMs, {}, {}, {}, {}},
                            {"resume", "resume", kResumeGoalMs, {}, {}, {}, {}},
                            {"default output switched", "switch", kSwitchGoalMs, {}, {}, {}, {}}};
    std::vector<double> peerStart;
    for (int run = 0; run < runs; ++run) {
        for (Case& entry : cases) {
            if (!recordOurs(entry, run, server)) {
                std::fprintf(stderr, "run %d of \"%s\" failed\n", run + 1, entry.name);
                return 1;
            }
        }
        if (!recordPeer(peerStart, server)) {
            std::fprintf(stderr, "run %d of parec failed\n", run + 1);
            return 1;
        }
    }

    std::printf(
        "Milliseconds missing on %s without keep-alive recorders, %d runs, min / median "
        "/ max:\n",
        SoundServer::kind() == SoundServer::Kind::PipeWire ? "pipewire-pulse" : "PulseAudio", runs);
    const auto row = [](const char* label, const std::vector<double>& values, qint64 goal) {
        const Spread s = spread(values);
        std::printf("  %-44s %6.0f / %6.0f / %6.0f   (goal <= %lld) %s\n", label, s.min, s.median,
                    s.max, goal, s.max <= double(goal) ? "MET" : "MISSED");
    };
    for (const Case& entry : cases) {
        std::printf(" %s\n", entry.name);
        row("other side, at the start", entry.otherStart, kStartGoalMs);
        row("microphone, at the start", entry.microphoneStart, kStartGoalMs);
        if (std::strcmp(entry.change, "start") != 0) {
            row("other side, around the change", entry.otherLater, entry.goalMs);
            row("microphone, around the change", entry.microphoneLater, entry.goalMs);
        }
    }
    const Spread peer = spread(peerStart);
    std::printf(" peer: parec on the output's monitor started with the call\n"
                "  %-44s %6.0f / %6.0f / %6.0f   (a capture opened cold; %d ms recorded)\n",
                "other side, at the start", peer.min, peer.median, peer.max, kPeerMs);
    return 0;
}
