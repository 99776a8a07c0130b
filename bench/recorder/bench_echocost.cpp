// The speakers' echo in a call recorded on a private server of its own: the
// output's monitor is looped back into the microphone's feed at -6 dB, 40 ms
// late, while a voice-like noise plays as the other side.
// - What is left of the echo over 30 s after 2 s of convergence (echo return
//   loss enhancement: the other side's energy in the raw microphone track
//   against the cleaned one), beside the raw microphone that a recorder
//   without cancellation keeps, and the user's own tone kept while both talk:
//   with the other side as a call's codec carries it, and with all its highs.
// - CPU time of the recording with the cancellation on against the same
//   recording with it off, per minute of call, beside a bare parec on each
//   source the recording captures, in alternating rounds of one run; ffmpeg
//   is left out of the figures.
//   bench_echocost [rounds]     rounds of 10 s each way, default 5

#include "core/callfiles.h"
#include "core/engine.h"
#include "core/settings.h"
#include "recorder/recorderworker.h"
#include "tests/recorder/workerrig.h"
#include "tests/support/audioanalysis.h"
#include "tests/support/soundserver.h"
#include "tests/support/spread.h"
#include "tests/support/testpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace tb;
using namespace tb::test;

namespace {

constexpr int kDefaultRounds = 5;
constexpr int kMaxRounds = 60;
constexpr int kRoundMs = 10000;
constexpr int kSettleMs = 2000;
constexpr double kGoalRatio = 1.5;
constexpr int kConvergenceMs = 2000;
constexpr int kMeasuredMs = 30000;
constexpr double kGoalEchoLossDb = 25.0;
constexpr double kGoalVoiceDb = 1.0;
constexpr double kVoiceHz = 1000.0;
constexpr double kVoice = 0.1;
// The far end talks alone for this long before the user joins in.
constexpr int kVoiceFromMs = kConvergenceMs + kMeasuredMs;
constexpr int kDoubleTalkMs = 10000;

double selfSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime and stime of /proc/<pid>/stat, the 12th and 13th fields after the name.
double processSeconds(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0.0;
    const QByteArray text = file.readAll();
    const qsizetype close = text.lastIndexOf(')');
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (close < 0 || fields.size() < 13)
        return 0.0;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) /
           double(sysconf(_SC_CLK_TCK));
}

std::unique_ptr<QProcess> startParec(const QString& device)
{
    auto parec = std::make_unique<QProcess>();
    parec->setProgram(QStringLiteral("parec"));
    parec->setArguments({QStringLiteral("--device=") + device, QStringLiteral("--format=float32le"),
                         QStringLiteral("--rate=%1").arg(kEngineRate),
                         QStringLiteral("--channels=1"),
                         QStringLiteral("--client-name=reference")});
    parec->setStandardOutputFile(QProcess::nullDevice());
    parec->start();
    parec->waitForStarted();
    return parec;
}

void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// CPU seconds per minute of this process over one recording of a round.
bool recordRound(bool echo, int index, double& perMinute, QString& error)
{
    WorkerRig rig;
    Settings settings;
    settings.format = AudioFormat::Opus;
    settings.echoCancellation = echo;
    settings.separateTracks = false;
    rig.begin(settings, partFile(QStringLiteral("echo-cost-%1.opus").arg(index)));
    if (rig.waitSource(QStringLiteral("Источник: ")) < 0 ||
        rig.waitSource(QStringLiteral("Микрофон: ")) < 0) {
        error = rig.sourceTexts().join(QStringLiteral(" | "));
        return false;
    }
    waitMs(kSettleMs);
    QElapsedTimer clock;
    clock.start();
    const double before = selfSeconds();
    waitMs(kRoundMs);
    perMinute = (selfSeconds() - before) * 60.0 / (double(clock.nsecsElapsed()) / 1e9);
    rig.stop();
    if (!rig.waitCompleted() || !rig.completedError().isEmpty()) {
        error = rig.completedError();
        return false;
    }
    return true;
}

// Noise shaped like a voice: its band, in syllables; for a call, cut above
// 7 kHz as a wideband codec does.
bool makeFarEnd(const QString& path, int seconds, bool call)
{
    QStringList arguments = {
        QStringLiteral("-n"),    QStringLiteral("-r"),      QString::number(kEngineRate),
        QStringLiteral("-c"),    QStringLiteral("1"),       path,
        QStringLiteral("synth"), QString::number(seconds),  QStringLiteral("pinknoise"),
        QStringLiteral("band"),  QStringLiteral("-n"),      QStringLiteral("1200"),
        QStringLiteral("1500"),  QStringLiteral("tremolo"), QStringLiteral("3"),
        QStringLiteral("90")};
    if (call)
        arguments << QStringLiteral("lowpass") << QStringLiteral("7000")
                  << QStringLiteral("lowpass") << QStringLiteral("7000");
    arguments << QStringLiteral("gain") << QStringLiteral("-n") << QStringLiteral("-8");
    QProcess sox;
    sox.start(QStringLiteral("sox"), arguments);
    return sox.waitForFinished(60000) && sox.exitCode() == 0;
}

std::unique_ptr<QProcess> playFarEnd(const QString& path)
{
    auto player = std::make_unique<QProcess>();
    player->start(QStringLiteral("paplay"),
                  {QStringLiteral("--device=%1").arg(QLatin1String(SoundServer::kSpeakers)), path});
    player->waitForStarted();
    return player;
}

double energy(const QList<float>& samples, qsizetype begin, qsizetype end)
{
    double sum = 0.0;
    for (qsizetype n = begin; n < std::min(end, samples.size()); ++n)
        sum += double(samples.at(n)) * samples.at(n);
    return sum;
}

// The tone's mean strength over 50 ms windows, as the tests measure it.
double voiceLevel(const QList<float>& samples, qsizetype begin, qsizetype end)
{
    constexpr qsizetype window = kEngineRate / 20;
    double sum = 0.0;
    int windows = 0;
    for (qsizetype n = begin; n + window <= std::min(end, samples.size()); n += window, ++windows)
        sum += toneAmplitude(samples, kVoiceHz, n, window);
    return windows > 0 ? sum / windows : 0.0;
}

struct Quality
{
    double echoLossDb = 0.0;
    double voiceChangeDb = 0.0;
    double doubleTalkEchoLossDb = 0.0;
};

// One call on the speakers: the far end alone for 32 s, then the user's tone
// as well for 10 s. Without the compressor the mix is the cleaned microphone
// plus the other side, and the separate tracks hold the raw microphone.
bool measureQuality(SoundServer& server, const QString& name, Quality& quality, QString& error)
{
    WorkerRig rig;
    Settings settings;
    settings.format = AudioFormat::Wav;
    settings.compressionEnabled = false;
    settings.separateTracks = true;
    settings.echoCancellation = true;
    rig.begin(settings, partFile(QStringLiteral("echo-quality-%1.wav").arg(name)));
    if (!rig.began->wait(10000)) {
        error = rig.sourceTexts().join(QStringLiteral(" | "));
        return false;
    }
    const auto recordedMs = [&rig] {
        return rig.progress->isEmpty() ? 0 : rig.progress->last().value(0).toLongLong();
    };
    const auto waitRecorded = [&](qint64 ms) {
        QElapsedTimer clock;
        clock.start();
        while (recordedMs() < ms && clock.elapsed() < 4 * ms)
            waitMs(100);
    };
    waitRecorded(kVoiceFromMs);
    ToneSpec tone;
    tone.sink = QLatin1String(SoundServer::kMicFeed);
    tone.frequency = kVoiceHz;
    tone.amplitude = kVoice;
    auto voice = server.playTone(tone);
    const qint64 voiceFrom = recordedMs() + 1000;
    waitRecorded(voiceFrom + kDoubleTalkMs);
    rig.stop();
    if (voice) {
        voice->kill();
        voice->waitForFinished();
    }
    if (!rig.waitCompleted() || !rig.completedError().isEmpty()) {
        error = rig.completedError();
        return false;
    }
    const QList<float> mix = decodeAudio(rig.completedPath(), {}, &error);
    const QString tracks = tracksPathFor(rig.completedPath());
    const QList<float> raw = decodeChannel(tracks, 0, &error);
    const QList<float> otherSide = decodeChannel(tracks, 1, &error);
    const qsizetype frames = std::min({mix.size(), raw.size(), otherSide.size()});
    const qsizetype voiceBegin = msToFrames(voiceFrom);
    const qsizetype voiceEnd = voiceBegin + msToFrames(kDoubleTalkMs);
    if (frames < voiceEnd) {
        error = QStringLiteral("the call is too short: %1").arg(error);
        return false;
    }
    QList<float> cleaned(frames);
    for (qsizetype n = 0; n < frames; ++n)
        cleaned[n] = mix.at(n) - otherSide.at(n);
    const qsizetype begin = msToFrames(kConvergenceMs);
    const qsizetype end = begin + msToFrames(kMeasuredMs);
    quality.echoLossDb =
        10.0 * std::log10(energy(raw, begin, end) / std::max(energy(cleaned, begin, end), 1e-12));
    quality.voiceChangeDb =
        20.0 * std::log10(voiceLevel(cleaned, voiceBegin, voiceEnd) /
                          std::max(voiceLevel(raw, voiceBegin, voiceEnd), 1e-9));
    const QList<float> rawEcho = withoutTone(raw, kVoiceHz);
    const QList<float> cleanedEcho = withoutTone(cleaned, kVoiceHz);
    quality.doubleTalkEchoLossDb =
        10.0 * std::log10(energy(rawEcho, voiceBegin, voiceEnd) /
                          std::max(energy(cleanedEcho, voiceBegin, voiceEnd), 1e-12));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::clamp(QString::fromLocal8Bit(argv[1]).toInt(), 1, kMaxRounds)
                                : kDefaultRounds;
    SoundServer server;
    QString error;
    if (!server.startInScratchFolder(error)) {
        std::fprintf(stderr, "cannot start a sound server: %s\n", qPrintable(error));
        return 1;
    }
    bool ok = false;
    server.pactl({QStringLiteral("load-module"), QStringLiteral("module-loopback"),
                  QStringLiteral("source=%1.monitor").arg(QLatin1String(SoundServer::kSpeakers)),
                  QStringLiteral("sink=%1").arg(QLatin1String(SoundServer::kMicFeed)),
                  QStringLiteral("latency_msec=40")},
                 &ok);
    if (!ok) {
        std::fprintf(stderr, "cannot loop the speakers back into the microphone\n");
        return 1;
    }
    // The other side as a call carries it, its codec passing little above
    // 7 kHz, and the same with all its highs, as a full-band call would.
    const int seconds = rounds * 2 * (kRoundMs + kSettleMs + 3000) / 1000 +
                        (kVoiceFromMs + kDoubleTalkMs) / 1000 + 60;
    const QString callFar = QDir(server.scratchFolder()).filePath(QStringLiteral("far.wav"));
    const QString fullFar = QDir(server.scratchFolder()).filePath(QStringLiteral("full.wav"));
    if (!makeFarEnd(callFar, seconds, true) || !makeFarEnd(fullFar, seconds, false)) {
        std::fprintf(stderr, "sox could not make the other side's voice\n");
        return 1;
    }
    std::printf("The speakers' echo, %d s of the other side alone after %d s, then %d s of "
                "both talking:\n",
                kMeasuredMs / 1000, kConvergenceMs / 1000, kDoubleTalkMs / 1000);
    std::unique_ptr<QProcess> player;
    for (const QString& far : {fullFar, callFar}) {
        player = playFarEnd(far);
        const bool full = far == fullFar;
        Quality quality;
        if (!measureQuality(server, full ? QStringLiteral("full") : QStringLiteral("call"), quality,
                            error)) {
            std::fprintf(stderr, "the call on the speakers failed: %s\n", qPrintable(error));
            return 1;
        }
        std::printf("  %s:\n", full ? "other side with its highs up to 24 kHz"
                                    : "other side as a call's codec carries it, up to 7 kHz");
        std::printf("    echo return loss enhancement: %.1f dB  (goal >= %.0f dB) %s;"
                    "  raw microphone, as recorders without cancellation keep it (peer): 0.0 dB\n",
                    quality.echoLossDb, kGoalEchoLossDb,
                    quality.echoLossDb >= kGoalEchoLossDb ? "MET" : "MISSED");
        std::printf("    user's tone while both talk: %+.2f dB  (goal within %.0f dB) %s;"
                    "  echo beside it: %.1f dB less\n",
                    quality.voiceChangeDb, kGoalVoiceDb,
                    std::fabs(quality.voiceChangeDb) <= kGoalVoiceDb ? "MET" : "MISSED",
                    quality.doubleTalkEchoLossDb);
        if (full) {
            player->kill();
            player->waitForFinished();
        }
    }

    std::vector<std::unique_ptr<QProcess>> parecs;
    parecs.push_back(
        startParec(QLatin1String(SoundServer::kSpeakers) + QStringLiteral(".monitor")));
    parecs.push_back(startParec(QLatin1String(SoundServer::kMicrophone)));
    const auto parecSeconds = [&parecs] {
        double sum = 0.0;
        for (const auto& parec : parecs)
            sum += processSeconds(parec->processId());
        return sum;
    };

    std::vector<double> off;
    std::vector<double> on;
    std::vector<double> parecPerMinute;
    std::vector<double> ratio;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        const double parecBefore = parecSeconds();
        double withoutEcho = 0.0;
        double withEcho = 0.0;
        // Alternating which goes first, so neither always has the warmer start.
        const bool echoFirst = round % 2 == 1;
        if (!recordRound(echoFirst, 2 * round, echoFirst ? withEcho : withoutEcho, error) ||
            !recordRound(!echoFirst, 2 * round + 1, echoFirst ? withoutEcho : withEcho, error)) {
            std::fprintf(stderr, "the recording failed: %s\n", qPrintable(error));
            return 1;
        }
        parecPerMinute.push_back((parecSeconds() - parecBefore) * 60.0 /
                                 (double(clock.nsecsElapsed()) / 1e9));
        off.push_back(withoutEcho);
        on.push_back(withEcho);
        if (withoutEcho > 0.0)
            ratio.push_back(withEcho / withoutEcho);
    }
    for (auto& parec : parecs) {
        parec->kill();
        parec->waitForFinished();
    }
    player->kill();
    player->waitForFinished();

    const auto line = [](const char* label, const std::vector<double>& values) {
        const Spread s = spread(values);
        std::printf("  %-44s %.3f / %.3f / %.3f\n", label, s.min, s.median, s.max);
    };
    std::printf("CPU seconds per minute of recording (Opus, compression on, speakers looped back "
                "into the microphone), %d rounds of %d s each way, min / median / max:\n",
                rounds, kRoundMs / 1000);
    line("recording process, echo cancellation off", off);
    line("recording process, echo cancellation on", on);
    line("parec x2, same sources (peer)", parecPerMinute);
    const Spread r = spread(ratio);
    std::printf("  ratio on / off: %.2fx median (min %.2fx, max %.2fx)  (goal <= %.1fx) %s\n",
                r.median, r.min, r.max, kGoalRatio, r.median <= kGoalRatio ? "MET" : "MISSED");
    return 0;
}
