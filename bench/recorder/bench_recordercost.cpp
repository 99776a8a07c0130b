// CPU time of a recording with compression on, per minute of call, beside
// parec recording the same monitor over the same stretch. Only this process
// is counted (its threads are listed apart); the ffmpeg child is shown for
// context but left out of the figure. Runs on a private server of its own.
//   bench_recordercost [seconds [plain|nomicrophone]]
//       seconds default 60; "plain" turns compression off and "nomicrophone"
//       the microphone, to see what the figure is made of

#include "core/engine.h"
#include "core/settings.h"
#include "recorder/recorderworker.h"
#include "tests/recorder/workerrig.h"
#include "tests/support/soundserver.h"
#include "tests/support/testpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTimer>

#include <cstdio>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

using namespace tb;
using namespace tb::test;

namespace {

constexpr int kDefaultSeconds = 60;
constexpr int kMaxSeconds = 60;
constexpr int kSettleMs = 1000;
constexpr double kGoalRatio = 2.0;
constexpr double kParecLowLatencyMs = 10.0;

double selfSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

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
    const qsizetype open = text.indexOf('(');
    const qsizetype close = text.lastIndexOf(')');
    if (open < 0 || close < open)
        return false;
    line.name = QString::fromUtf8(text.mid(open + 1, close - open - 1));
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() < 13)
        return false;
    const double tick = double(sysconf(_SC_CLK_TCK));
    line.parent = pid_t(fields.at(1).toLongLong());
    line.seconds = double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / tick;
    return true;
}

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
        if (readStat(processes.next() + QStringLiteral("/stat"), line) && line.parent == getpid() &&
            line.name == QLatin1String("ffmpeg"))
            total += line.seconds;
    }
    return total;
}

std::unique_ptr<QProcess> startParec(const QStringList& extra)
{
    auto parec = std::make_unique<QProcess>();
    parec->setProgram(QStringLiteral("parec"));
    parec->setArguments(
        QStringList{QStringLiteral("--device=") + QLatin1String(SoundServer::kSpeakers) +
                        QStringLiteral(".monitor"),
                    QStringLiteral("--format=float32le"),
                    QStringLiteral("--rate=%1").arg(kEngineRate), QStringLiteral("--channels=2"),
                    QStringLiteral("--client-name=reference")} +
        extra);
    parec->setStandardOutputFile(QProcess::nullDevice());
    parec->start();
    parec->waitForStarted();
    return parec;
}

// Sleeps in the event loop, so this thread costs nothing while it waits.
QString threadLabel(const QString& name)
{
    if (name == QLatin1String("QThread"))
        return QStringLiteral("recorder (QThread)");
    if (name == QLatin1String("threaded-ml"))
        return QStringLiteral("microphone (threaded-ml)");
    return name;
}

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
    ToneSpec voice = call;
    voice.sink = QLatin1String(SoundServer::kMicFeed);
    voice.frequency = 1000;
    voice.applicationName = QStringLiteral("Голос");
    voice.binary = QStringLiteral("voice");
    auto voiceTone = server.playTone(voice);

    double recorder = 0.0;
    double encoder = 0.0;
    double parec = 0.0;
    double parecLowLatency = 0.0;
    double measuredSeconds = 0.0;
    QMap<QString, double> threads;
    {
        WorkerRig rig;
        Settings settings;
        settings.format = AudioFormat::Opus;
        settings.compressionEnabled = variant != QLatin1String("plain");
        settings.microphoneEnabled = variant != QLatin1String("nomicrophone");
        rig.begin(settings, partFile(QStringLiteral("cost.opus")));
        if (rig.waitSource(QStringLiteral("Источник: ")) < 0 ||
            (settings.microphoneEnabled && rig.waitSource(QStringLiteral("Микрофон: ")) < 0)) {
            std::fprintf(stderr, "the recording did not start its sources: %s\n",
                         qPrintable(rig.sourceTexts().join(QStringLiteral(" | "))));
            callTone->kill();
            voiceTone->kill();
            return 1;
        }
        auto reference = startParec({});
        auto referenceLowLatency =
            startParec({QStringLiteral("--latency-msec=%1").arg(kParecLowLatencyMs)});
        waitMs(kSettleMs);

        QElapsedTimer clock;
        clock.start();
        const double selfBefore = selfSeconds();
        const double encoderBefore = encoderSeconds();
        const double parecBefore = processSeconds(reference->processId());
        const double parecLowBefore = processSeconds(referenceLowLatency->processId());
        const QMap<QString, double> threadsBefore = threadSeconds();

        waitMs(seconds * 1000);

        recorder = selfSeconds() - selfBefore;
        encoder = encoderSeconds() - encoderBefore;
        parec = processSeconds(reference->processId()) - parecBefore;
        parecLowLatency = processSeconds(referenceLowLatency->processId()) - parecLowBefore;
        threads = threadSeconds();
        for (auto it = threads.begin(); it != threads.end(); ++it)
            it.value() -= threadsBefore.value(it.key());
        measuredSeconds = double(clock.nsecsElapsed()) / 1e9;

        reference->kill();
        reference->waitForFinished();
        referenceLowLatency->kill();
        referenceLowLatency->waitForFinished();
        rig.stop();
        if (!rig.waitCompleted() || !rig.completedError().isEmpty()) {
            std::fprintf(stderr, "the recording failed: %s\n", qPrintable(rig.completedError()));
            return 1;
        }
    }

    const double perMinute = 60.0 / measuredSeconds;
    std::printf("CPU seconds per minute of recording (Opus, compression %s, microphone %s), "
                "measured over %.1f s:\n",
                variant == QLatin1String("plain") ? "off" : "on",
                variant == QLatin1String("nomicrophone") ? "off" : "on", measuredSeconds);
    std::printf("  recording process (no ffmpeg)     %.3f s/min\n", recorder * perMinute);
    for (auto it = threads.cbegin(); it != threads.cend(); ++it) {
        if (it.value() > 0.0)
            std::printf("    thread %-24s %.3f s/min\n", qPrintable(threadLabel(it.key())),
                        it.value() * perMinute);
    }
    std::printf("  its ffmpeg child (not counted)    %.3f s/min\n", encoder * perMinute);
    std::printf("  parec, same monitor (reference)   %.3f s/min\n", parec * perMinute);
    std::printf("  parec --latency-msec=%.0f           %.3f s/min\n", kParecLowLatencyMs,
                parecLowLatency * perMinute);
    if (parec > 0.0) {
        const double ratio = recorder / parec;
        std::printf("  ratio to parec: %.1fx  (goal <= %.0fx) %s\n", ratio, kGoalRatio,
                    ratio <= kGoalRatio ? "MET" : "MISSED");
    } else {
        std::printf("  parec used no measurable CPU time (clock tick %ld Hz)\n",
                    sysconf(_SC_CLK_TCK));
    }
    callTone->kill();
    callTone->waitForFinished();
    voiceTone->kill();
    voiceTone->waitForFinished();
    return 0;
}
