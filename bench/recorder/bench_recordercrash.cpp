// How much of a recording survives a crash. A child process records (the
// real worker, or the live encoder fed bare in real time as the reference);
// after N seconds it is killed with SIGKILL, either with its whole process
// group (the encoder dies too: a power cut, an OOM kill of the session) or
// alone (the encoder sees the end of its input and closes the file). The
// .part file is decoded and what it holds is compared with N. Then the
// other side of the render lag: how long a pause of the recording process
// may be before audio goes missing.
//   bench_recordercrash [opus|mp3|wav ...] | [stalls]

#include "core/engine.h"
#include "core/steadyclock.h"
#include "tests/support/audioanalysis.h"
#include "tests/support/soundserver.h"
#include "tests/support/testpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

using namespace tb::test;

namespace {

constexpr int kTrials = 7;
constexpr double kFirstKillSeconds = 4.0;
// Spreads the kills evenly over the once-a-second flush and over the encoder's
// 0.2 s pages: a step of 1 + 1/7 s lands each of the seven kills at another
// seventh of both.
constexpr double kKillStepSeconds = 1.0 + 1.0 / kTrials;
constexpr int kStartLimitMs = 15000;
constexpr int kDrainLimitMs = 10000;
constexpr auto kFormats = {"opus", "mp3", "wav"};
// The pauses of the recording process, and where they fall in the call.
constexpr int kStallsMs[] = {100, 200, 300, 400, 600};
constexpr double kStallAtSeconds = 3.0;
constexpr double kSecondStallSeconds = 3.0;
constexpr double kStallTailSeconds = 3.0;
constexpr double kStallMarginSeconds = 0.5;
// Kept in step with the worker's own figures, which the lines print.
constexpr int kInitialLagMs = 250;
constexpr int kLargestLagMs = 600;
constexpr double kCallHz = 440.0;
constexpr double kVoiceHz = 1000.0;
// 20 ms windows, in which a tone of 0.3 reads about 0.3 and silence well
// under a third of that.
constexpr qsizetype kWindowFrames = tb::kEngineRate / 50;
constexpr double kHeardAmplitude = 0.1;

enum class Kill { Group, ProcessOnly };

struct Trial
{
    double recordedSeconds = 0.0;
    double heldSeconds = -1.0;
};

double goalFor(const QString& format)
{
    // What a power cut may cost at most: the program and its encoder die at once.
    if (format == QLatin1String("opus"))
        return 0.3;
    if (format == QLatin1String("mp3"))
        return 0.2;
    return 0.1;
}

bool groupAlive(pid_t group)
{
    return ::kill(-group, 0) == 0 || errno == EPERM;
}

// A pause of the whole recording process (SIGSTOP, then SIGCONT), as a
// machine under load may give it: its audio arrives late, all at once.
struct Stall
{
    double atSeconds = 0.0;
    int ms = 0;
};

void waitUntil(qint64 ns, QProcess& child)
{
    while (tb::steadyNowNs() < ns - 20000000 && child.state() != QProcess::NotRunning)
        child.waitForFinished(10);
    while (tb::steadyNowNs() < ns) {
    }
}

Trial runTrial(const QString& mode, const QString& format, Kill kill, double seconds,
               const QString& part, const std::vector<Stall>& stalls = {},
               QList<float>* audio = nullptr)
{
    Trial trial;
    QProcess child;
    child.setProgram(QStringLiteral(TEMBREL_RECORDER_CHILD));
    child.setArguments({mode, format, part});
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A group of its own, so that its encoder can be killed with it.
    child.setChildProcessModifier([] { ::setpgid(0, 0); });
    child.start();
    if (!child.waitForStarted()) {
        std::fprintf(stderr, "cannot start the recording child\n");
        return trial;
    }
    const pid_t pid = pid_t(child.processId());

    qint64 beganNs = 0;
    QElapsedTimer clock;
    clock.start();
    while (!beganNs && clock.elapsed() < kStartLimitMs) {
        child.waitForReadyRead(50);
        while (child.canReadLine()) {
            long long value = 0;
            if (std::sscanf(child.readLine().constData(), "began %lld", &value) == 1)
                beganNs = value;
        }
        if (child.state() == QProcess::NotRunning)
            break;
    }
    if (!beganNs) {
        std::fprintf(stderr, "the recording never began\n");
        ::kill(-pid, SIGKILL);
        child.waitForFinished();
        return trial;
    }

    for (const Stall& stall : stalls) {
        waitUntil(beganNs + qint64(stall.atSeconds * 1e9), child);
        ::kill(pid, SIGSTOP);
        waitUntil(tb::steadyNowNs() + qint64(stall.ms) * 1000000, child);
        ::kill(pid, SIGCONT);
    }
    const qint64 killAt = beganNs + qint64(seconds * 1e9);
    waitUntil(killAt, child);
    const qint64 killedNs = tb::steadyNowNs();
    ::kill(kill == Kill::Group ? -pid : pid, SIGKILL);
    child.waitForFinished();
    // Alone, the encoder goes on to write what it holds; wait until it ends.
    clock.restart();
    while (groupAlive(pid) && clock.elapsed() < kDrainLimitMs)
        QThread::msleep(10);
    if (groupAlive(pid))
        ::kill(-pid, SIGKILL);

    trial.recordedSeconds = double(killedNs - beganNs) / 1e9;
    const QStringList options =
        format == QLatin1String("wav")
            ? QStringList{QStringLiteral("-ignore_length"), QStringLiteral("1")}
            : QStringList{};
    if (QFileInfo::exists(part)) {
        const QList<float> decoded = decodeAudio(part, options);
        trial.heldSeconds = double(decoded.size()) / tb::kEngineRate;
        if (audio)
            *audio = decoded;
    }
    QFile::remove(part);
    return trial;
}

void printRow(const char* label, const QString& format, const std::vector<Trial>& trials,
              bool withGoal)
{
    std::vector<double> losses;
    QString each;
    for (const Trial& trial : trials) {
        if (trial.heldSeconds < 0) {
            each += QStringLiteral(" (no file)");
            continue;
        }
        const double loss = trial.recordedSeconds - trial.heldSeconds;
        losses.push_back(loss);
        each += QStringLiteral(" %1/%2")
                    .arg(trial.heldSeconds, 0, 'f', 3)
                    .arg(trial.recordedSeconds, 0, 'f', 3);
    }
    if (losses.empty()) {
        std::printf("  %-5s %-34s no figures\n", qPrintable(format), label);
        return;
    }
    std::sort(losses.begin(), losses.end());
    double sum = 0.0;
    for (double loss : losses)
        sum += loss;
    std::printf("  %-5s %-34s lost min / median / max %.3f / %.3f / %.3f s (mean %.3f)",
                qPrintable(format), label, losses.front(), losses[losses.size() / 2], losses.back(),
                sum / double(losses.size()));
    if (withGoal)
        std::printf("  (goal: median <= %.1f s) %s", goalFor(format),
                    losses[losses.size() / 2] <= goalFor(format) ? "MET" : "MISSED");
    std::printf("\n  %-5s %-34s held/recorded s:%s\n", "", "", qPrintable(each));
}

// Milliseconds of [from, to) s in which the tone cannot be heard.
double missingMs(const QList<float>& audio, double frequency, double from, double to)
{
    double missing = 0.0;
    const qsizetype end = std::min<qsizetype>(audio.size(), qsizetype(to * tb::kEngineRate));
    for (qsizetype at = qsizetype(from * tb::kEngineRate); at + kWindowFrames <= end;
         at += kWindowFrames) {
        if (toneAmplitude(audio, frequency, at, kWindowFrames) < kHeardAmplitude)
            missing += double(tb::framesToMs(kWindowFrames));
    }
    return missing;
}

// How long a pause of the recording process may be before audio is lost:
// each pause once in a call of its own, and twice in one call, where the
// second finds the render lag grown by the first.
void printStalls(const QString& folder)
{
    std::printf("Audio missing around a pause of the recording process (WAV; the render waits "
                "%d ms at first for a side that delivers nothing, and up to %d ms once audio "
                "came later than that):\n",
                kInitialLagMs, kLargestLagMs);
    for (const int ms : kStallsMs) {
        QString line;
        for (const bool twice : {false, true}) {
            const QString part =
                QDir(folder).filePath(QStringLiteral("stall-%1-%2.wav.part").arg(ms).arg(twice));
            // With two, the first pause teaches and the second is measured.
            std::vector<Stall> stalls{{kStallAtSeconds, ms}};
            if (twice)
                stalls.push_back({kStallAtSeconds + kSecondStallSeconds, ms});
            const double at = stalls.back().atSeconds;
            QList<float> audio;
            const Trial trial = runTrial(QStringLiteral("worker"), QStringLiteral("wav"),
                                         Kill::Group, at + kStallTailSeconds, part, stalls, &audio);
            // From a little before the pause to a little before the kill.
            const double from = at - kStallMarginSeconds;
            const double to = at + kStallTailSeconds - kStallMarginSeconds;
            if (trial.heldSeconds < 0) {
                line += QStringLiteral("  no file");
                continue;
            }
            line += QStringLiteral("  %1: other side %2 ms, microphone %3 ms")
                        .arg(twice ? QStringLiteral("second pause") : QStringLiteral("one pause"))
                        .arg(missingMs(audio, kCallHz, from, to), 0, 'f', 0)
                        .arg(missingMs(audio, kVoiceHz, from, to), 0, 'f', 0);
        }
        std::printf("  pause %4d ms:%s\n", ms, qPrintable(line));
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    SoundServer server;
    QString error;
    if (!server.startInScratchFolder(error)) {
        std::fprintf(stderr, "cannot start a sound server: %s\n", qPrintable(error));
        return 1;
    }
    ToneSpec call;
    call.frequency = kCallHz;
    call.amplitude = 0.3;
    // Longer than the whole benchmark, whose last figures need the tones too.
    call.seconds = 3600;
    auto callTone = server.playTone(call);
    ToneSpec voice = call;
    voice.sink = QLatin1String(SoundServer::kMicFeed);
    voice.frequency = kVoiceHz;
    voice.applicationName = QStringLiteral("Голос");
    voice.binary = QStringLiteral("voice");
    auto voiceTone = server.playTone(voice);

    const QString folder = QDir(server.scratchFolder()).filePath(QStringLiteral("recordings"));
    QDir().mkpath(folder);
    struct Row
    {
        const char* label;
        QString mode;
        Kill kill;
        bool goal;
    };
    const std::vector<Row> rows = {
        {"bare encoder, group killed (ref.)", QStringLiteral("bare"), Kill::Group, false},
        {"worker, group killed", QStringLiteral("worker"), Kill::Group, true},
        {"worker alone killed, encoder drains", QStringLiteral("worker"), Kill::ProcessOnly, false},
    };
    // Formats named on the command line, or all of them; "stalls" alone
    // measures only the pauses.
    QStringList formats = app.arguments().mid(1);
    const bool stallsOnly = formats == QStringList{QStringLiteral("stalls")};
    if (stallsOnly)
        formats.clear();
    else if (formats.isEmpty()) {
        for (const char* name : kFormats)
            formats << QLatin1String(name);
    }
    if (!formats.isEmpty())
        std::printf("Audio lost when the recording process is killed after N s "
                    "(N = %.2f + k*%.2f, %d trials each):\n",
                    kFirstKillSeconds, kKillStepSeconds, kTrials);
    for (const QString& format : formats) {
        for (const Row& row : rows) {
            std::vector<Trial> trials;
            for (int k = 0; k < kTrials; ++k) {
                const QString part = QDir(folder).filePath(
                    QStringLiteral("crash-%1-%2.%3.part").arg(row.mode).arg(k).arg(format));
                trials.push_back(runTrial(row.mode, format, row.kill,
                                          kFirstKillSeconds + k * kKillStepSeconds, part));
            }
            printRow(row.label, format, trials, row.goal);
            std::fflush(stdout);
        }
    }
    if (stallsOnly || app.arguments().size() == 1)
        printStalls(folder);
    callTone->kill();
    callTone->waitForFinished();
    voiceTone->kill();
    voiceTone->waitForFinished();
    return 0;
}
