// CPU time of a recording with compression on, per minute of call, beside
// one bare parec per stream the recording captures (the output's monitor and
// the microphone), all running over the same stretches. Only this process is
// counted (its threads are listed apart); the ffmpeg child is shown for
// context but left out of the figure. Runs on a private server of its own.
//   bench_recordercost [seconds [plain|nomicrophone]]
//       seconds default 60, measured in rounds of 10 s (min/median/max);
//       "plain" turns compression off and "nomicrophone" the microphone, to
//       see what the figure is made of
// Before the call, the same worker idles for kIdleRounds rounds with the
// outputs' monitors kept flowing, beside one 10 ms parec per monitor.

#include "core/engine.h"
#include "core/settings.h"
#include "recorder/recorderworker.h"
#include "tests/recorder/workerrig.h"
#include "tests/support/soundserver.h"
#include "tests/support/spread.h"
#include "tests/support/testpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace tb;
using namespace tb::test;

namespace {

constexpr int kDefaultSeconds = 60;
constexpr int kMaxSeconds = 600;
constexpr int kRoundSeconds = 10;
constexpr int kSettleMs = 1000;
constexpr double kGoalRatio = 2.0;
// QString::arg prints this double without decimals, so the option reads --latency-msec=10.
constexpr double kParecLowLatencyMs = 10.0;
constexpr int kIdleRounds = 3;
constexpr int kIdleRoundSeconds = 5;
// Every monitor the program keeps flowing while idle.
const QStringList kMonitors{QStringLiteral("tembrel_speakers.monitor"),
                            QStringLiteral("tembrel_headset.monitor"),
                            QStringLiteral("tembrel_mic_feed.monitor")};

// User plus system time of all threads of this process, including those that have ended.
// RUSAGE_SELF leaves child processes out, which keeps ffmpeg and the parecs out of the recorder's
// figure.
double selfSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One process or one thread, since both kinds of stat file have the same layout. The seconds are
// user and system time together, counted since its start, so callers take differences.
struct StatLine
{
    QString name;
    pid_t parent = 0;
    double seconds = 0.0;
};

// Fields of /proc/<pid>/stat after the parenthesised name: state, ppid, ...,
// utime and stime are the 12th and 13th of them.
bool readStat(const QString& path, StatLine& line)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = file.readAll();
    // The name may itself hold spaces and parentheses, so it runs from the first '(' to the last
    // ')': "12 (a) b) S 1" gives the name "a) b".
    const qsizetype open = text.indexOf('(');
    const qsizetype close = text.lastIndexOf(')');
    if (open < 0 || close < open)
        return false;
    line.name = QString::fromUtf8(text.mid(open + 1, close - open - 1));
    // Skips the ")" and the space after it, so index 0 is the state, 1 the parent, and 11 and 12
    // the user and system ticks.
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() < 13)
        return false;
    // The times are in clock ticks: at 100 Hz, 250 ticks are 2.5 s, and nothing finer than 0.01 s
    // can be seen.
    const double tick = double(sysconf(_SC_CLK_TCK));
    line.parent = pid_t(fields.at(1).toLongLong());
    line.seconds = double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / tick;
    return true;
}

// A process that is gone, or never started, reads as 0.0 rather than as an error.
double processSeconds(qint64 pid)
{
    StatLine line;
    return readStat(QStringLiteral("/proc/%1/stat").arg(pid), line) ? line.seconds : 0.0;
}

// CPU seconds of every thread of this process, by thread name.
QMap<QString, double> threadSeconds()
{
    QMap<QString, double> result;
    QDirIterator tasks(QStringLiteral("/proc/self/task"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (tasks.hasNext()) {
        StatLine line;
        // Threads that share a name are added together. One that ends between the listing and the
        // read is skipped.
        if (readStat(tasks.next() + QStringLiteral("/stat"), line))
            result[line.name] += line.seconds;
    }
    return result;
}

// Our ffmpeg children's CPU seconds.
double encoderSeconds()
{
    double total = 0.0;
    QDirIterator processes(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (processes.hasNext()) {
        StatLine line;
        // Matching the parent as well as the name keeps out any ffmpeg that something else on the
        // machine is running.
        if (readStat(processes.next() + QStringLiteral("/stat"), line) && line.parent == getpid() &&
            line.name == QLatin1String("ffmpeg"))
            total += line.seconds;
    }
    return total;
}

// A parec in the format our streams use, on one of the sources we capture.
std::unique_ptr<QProcess> startParec(const QString& device, const QStringList& extra)
{
    auto parec = std::make_unique<QProcess>();
    parec->setProgram(QStringLiteral("parec"));
    // The extra options come last; an empty list leaves parec at its default latency.
    parec->setArguments(
        QStringList{QStringLiteral("--device=") + device, QStringLiteral("--format=float32le"),
                    QStringLiteral("--rate=%1").arg(kEngineRate), QStringLiteral("--channels=1"),
                    QStringLiteral("--client-name=reference")} +
        extra);
    // The samples go straight to the null device. Through a pipe, this process would have to read
    // them, and that work would be counted as the recorder's.
    parec->setStandardOutputFile(QProcess::nullDevice());
    parec->start();
    // The process id is read from here on, and it is valid only once the process has started.
    parec->waitForStarted();
    return parec;
}

// Sleeps in the event loop, so this thread costs nothing while it waits.
QString threadLabel(const QString& name)
{
    // Qt names a thread after its class when it has no object name, so the plain name "QThread"
    // gets a clearer label in the printout.
    if (name == QLatin1String("QThread"))
        return QStringLiteral("recorder (QThread)");
    if (name == QLatin1String("tembrel-pulse"))
        return QStringLiteral("capture (tembrel-pulse)");
    return name;
}

// Runs a nested event loop, so queued signals and timers of this thread are still handled during
// the wait, which a plain sleep would hold up.
void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Text that is not a number converts to 0 and is raised to 5, and anything above 600 is
    // lowered to it.
    const int seconds = argc > 1
                            ? std::clamp(QString::fromLocal8Bit(argv[1]).toInt(), 5, kMaxSeconds)
                            : kDefaultSeconds;
    const QString variant = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    SoundServer server;
    QString error;
    if (!server.startInScratchFolder(error)) {
        std::fprintf(stderr, "cannot start a sound server: %s\n", qPrintable(error));
        return 1;
    }
    ToneSpec call;
    call.frequency = 440;
    call.amplitude = 0.3;
    call.seconds = 600;
    auto callTone = server.playTone(call);
    // Copies the call's amplitude and length, then changes the sink, the pitch and the names, so
    // the microphone side carries a tone of its own.
    ToneSpec voice = call;
    voice.sink = QLatin1String(SoundServer::kMicFeed);
    voice.frequency = 1000;
    voice.applicationName = QStringLiteral("Голос");
    voice.binary = QStringLiteral("voice");
    auto voiceTone = server.playTone(voice);

    // Per round, CPU seconds per minute of call.
    std::vector<double> recorder;
    std::vector<double> encoder;
    std::vector<double> parec;
    std::vector<double> parecLowLatency;
    std::vector<double> ratio;
    std::vector<double> ratioLowLatency;
    double measuredSeconds = 0.0;
    QMap<QString, double> threads;
    const bool withMicrophone = variant != QLatin1String("nomicrophone");
    std::vector<double> idle;
    std::vector<double> idlePeer;
    {
        // The rig exists before the idle rounds, so they measure the same worker that records
        // afterwards.
        WorkerRig rig;
        {
            std::vector<std::unique_ptr<QProcess>> warmPeers;
            for (const QString& monitor : kMonitors)
                warmPeers.push_back(startParec(
                    monitor, {QStringLiteral("--latency-msec=%1").arg(kParecLowLatencyMs)}));
            // Lets the start-up cost of the rig and the parecs pass before the first reading.
            waitMs(kSettleMs);
            for (int round = 0; round < kIdleRounds; ++round) {
                QElapsedTimer clock;
                clock.start();
                const double selfBefore = selfSeconds();
                double peerBefore = 0.0;
                for (const auto& process : warmPeers)
                    peerBefore += processSeconds(process->processId());
                waitMs(kIdleRoundSeconds * 1000);
                // Scales by the time that really passed, not the nominal one: over exactly 5 s the
                // factor is 12, so 0.05 CPU seconds become 0.6 per minute.
                const double perMinute = 60.0 / (double(clock.nsecsElapsed()) / 1e9);
                double peerAfter = 0.0;
                for (const auto& process : warmPeers)
                    peerAfter += processSeconds(process->processId());
                idle.push_back((selfSeconds() - selfBefore) * perMinute);
                idlePeer.push_back((peerAfter - peerBefore) * perMinute);
            }
            // Ended before the recording begins, so that they put no load on the sound server
            // during its rounds.
            for (auto& process : warmPeers) {
                process->kill();
                process->waitForFinished();
            }
        }
        Settings settings;
        settings.format = AudioFormat::Opus;
        settings.compressionEnabled = variant != QLatin1String("plain");
        settings.microphoneEnabled = withMicrophone;
        rig.begin(settings, partFile(QStringLiteral("cost.opus")));
        // A negative result means the source's text did not appear. The microphone is waited for
        // only when it is enabled, or "nomicrophone" would fail here.
        if (rig.waitSource(QStringLiteral("Источник: ")) < 0 ||
            (settings.microphoneEnabled && rig.waitSource(QStringLiteral("Микрофон: ")) < 0)) {
            std::fprintf(stderr, "the recording did not start its sources: %s\n",
                         qPrintable(rig.sourceTexts().join(QStringLiteral(" | "))));
            callTone->kill();
            voiceTone->kill();
            return 1;
        }
        // Has to match what the recording captures, or the ratio would compare different work: two
        // devices normally, one with "nomicrophone".
        QStringList devices{QLatin1String(SoundServer::kSpeakers) + QStringLiteral(".monitor")};
        if (withMicrophone)
            devices << QLatin1String(SoundServer::kMicrophone);
        std::vector<std::unique_ptr<QProcess>> references;
        std::vector<std::unique_ptr<QProcess>> lowLatency;
        // Both sets run at the same time as the recorder, so every round compares them under the
        // same load.
        for (const QString& device : devices) {
            references.push_back(startParec(device, {}));
            lowLatency.push_back(
                startParec(device, {QStringLiteral("--latency-msec=%1").arg(kParecLowLatencyMs)}));
        }
        const auto total = [](const std::vector<std::unique_ptr<QProcess>>& processes) {
            double sum = 0.0;
            for (const auto& process : processes)
                sum += processSeconds(process->processId());
            return sum;
        };
        // Keeps the start-up time of the parecs out of the first round.
        waitMs(kSettleMs);

        // Read right before the first round, as the thread figures cover all rounds together
        // rather than each one.
        const QMap<QString, double> threadsBefore = threadSeconds();
        // Whole rounds only: 65 s gives 6 rounds. Anything under 10 s would give 0, so it is
        // raised to one full round.
        const int rounds = std::max(1, seconds / kRoundSeconds);
        for (int round = 0; round < rounds; ++round) {
            QElapsedTimer clock;
            clock.start();
            // All four counters are read before the wait and again after it, and only the
            // differences are kept.
            const double selfBefore = selfSeconds();
            const double encoderBefore = encoderSeconds();
            const double parecBefore = total(references);
            const double lowBefore = total(lowLatency);
            waitMs(kRoundSeconds * 1000);
            const double elapsed = double(clock.nsecsElapsed()) / 1e9;
            const double perMinute = 60.0 / elapsed;
            measuredSeconds += elapsed;
            recorder.push_back((selfSeconds() - selfBefore) * perMinute);
            encoder.push_back((encoderSeconds() - encoderBefore) * perMinute);
            parec.push_back((total(references) - parecBefore) * perMinute);
            parecLowLatency.push_back((total(lowLatency) - lowBefore) * perMinute);
            // CPU time moves in clock ticks, so a cheap parec may show none in a round. Such a
            // round gives no ratio, and the list may be shorter than the recorder's.
            if (parec.back() > 0.0)
                ratio.push_back(recorder.back() / parec.back());
            if (parecLowLatency.back() > 0.0)
                ratioLowLatency.push_back(recorder.back() / parecLowLatency.back());
        }
        threads = threadSeconds();
        // A thread that started after the first reading counts from 0. With 60 s measured, 0.3 s
        // used stays 0.3 per minute; with 120 s it becomes 0.15.
        for (auto it = threads.begin(); it != threads.end(); ++it)
            it.value() = (it.value() - threadsBefore.value(it.key())) * 60.0 / measuredSeconds;

        // Stopped only after the last readings, since a process that has gone would read as 0 and
        // spoil the difference.
        for (auto& process : references) {
            process->kill();
            process->waitForFinished();
        }
        for (auto& process : lowLatency) {
            process->kill();
            process->waitForFinished();
        }
        // The stop is followed by a wait for completion, so an error that shows up only while the
        // file is being finished still fails the benchmark.
        rig.stop();
        if (!rig.waitCompleted() || !rig.completedError().isEmpty()) {
            std::fprintf(stderr, "the recording failed: %s\n", qPrintable(rig.completedError()));
            return 1;
        }
    }

    const auto line = [](const char* label, const std::vector<double>& values) {
        const Spread s = spread(values);
        std::printf("  %-40s %.3f / %.3f / %.3f\n", label, s.min, s.median, s.max);
    };
    std::printf("CPU seconds per minute of recording (Opus, compression %s, microphone %s), "
                "%zu rounds over %.1f s, min / median / max:\n",
                variant == QLatin1String("plain") ? "off" : "on", withMicrophone ? "on" : "off",
                recorder.size(), measuredSeconds);
    line("idle, before the call (monitors flowing)", idle);
    line("parec x3 on the same monitors, 10 ms", idlePeer);
    line("recording process (no ffmpeg)", recorder);
    for (auto it = threads.cbegin(); it != threads.cend(); ++it) {
        // Threads that did not use a single tick are left out of the list.
        if (it.value() > 0.0)
            std::printf("    thread %-32s %.3f (whole run)\n", qPrintable(threadLabel(it.key())),
                        it.value());
    }
    line("its ffmpeg child (not counted)", encoder);
    line(withMicrophone ? "parec x2, same sources (peer)" : "parec, same monitor (peer)", parec);
    line("the same parecs, --latency-msec=10", parecLowLatency);
    // Empty only if the default parecs showed no CPU time in any round; the tick rate is then
    // printed to explain why.
    if (!ratio.empty()) {
        const Spread r = spread(ratio);
        // The median decides, so one disturbed round does not: 0.9 s against 0.5 s is 1.8x, within
        // the goal of 2.
        std::printf("  ratio to parec: %.1fx median (min %.1fx, max %.1fx)  (goal <= %.0fx) %s\n",
                    r.median, r.min, r.max, kGoalRatio, r.median <= kGoalRatio ? "MET" : "MISSED");
    } else {
        std::printf("  parec used no measurable CPU time (clock tick %ld Hz)\n",
                    sysconf(_SC_CLK_TCK));
    }
    if (!ratioLowLatency.empty()) {
        const Spread r = spread(ratioLowLatency);
        std::printf("  ratio to 10 ms parec: %.1fx median (min %.1fx, max %.1fx)\n", r.median,
                    r.min, r.max);
    }
    callTone->kill();
    callTone->waitForFinished();
    voiceTone->kill();
    voiceTone->waitForFinished();
    return 0;
}
