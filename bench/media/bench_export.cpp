// Export throughput: the job's copy path against `cp` followed by `sync` of the
// copy (the job makes the new file durable before it replaces the target), and
// its conversion of a ten-minute Opus recording to MP3 against the same ffmpeg
// command run bare, alternating in every round. Usage: bench_export [work folder]

#include "core/engine.h"
#include "media/exportjob.h"
#include "media/ffmpeg.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tb;

namespace {

constexpr qint64 kCopyBytes = 200LL * 1000 * 1000;
constexpr int kRecordingSeconds = 600;
constexpr int kCopyRounds = 7;
constexpr int kConversionRounds = 7;
constexpr double kCopyGoalPercent = 90.0;
constexpr double kConversionGoalPercent = 5.0;

bool runProcess(const QString& program, const QStringList& arguments, qint64* elapsedMs = nullptr)
{
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    const bool ok = process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
    if (elapsedMs)
        *elapsedMs = clock.elapsed();
    if (!ok)
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program),
                     process.readAllStandardError().constData());
    return ok;
}

// Runs one export to its end and returns its wall time, or -1 on failure.
qint64 runJob(const Recording& recording, const QString& target, AudioFormat format)
{
    ExportJob job;
    QEventLoop loop;
    bool success = false;
    QObject::connect(&job, &ExportJob::finished, &loop, [&](bool ok, const QString& message) {
        success = ok;
        if (!ok)
            std::fprintf(stderr, "export failed: %s\n", qPrintable(message));
        loop.quit();
    });
    QElapsedTimer clock;
    clock.start();
    job.start(recording, target, format);
    if (job.isRunning())
        loop.exec();
    return success ? clock.elapsed() : -1;
}

struct Spread
{
    double min = 0;
    double median = 0;
    double max = 0;
};

Spread spreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

double megabytesPerSecond(qint64 bytes, qint64 ms)
{
    return ms > 0 ? double(bytes) / 1e6 / (double(ms) / 1000.0) : 0.0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir temporary(argc > 1 ? QString::fromLocal8Bit(argv[1]) +
                                           QStringLiteral("/bench-export-XXXXXX")
                                     : QString());
    if (!temporary.isValid() || ffmpegPath().isEmpty()) {
        std::fprintf(stderr, "no work folder or no ffmpeg\n");
        return 1;
    }
    const QString dir = temporary.path();

    // Copy path: a ready recording exported in its own format.
    const QString big = dir + QStringLiteral("/big.opus");
    {
        QFile file(big);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        QByteArray block(1 << 20, '\0');
        for (qsizetype i = 0; i < block.size(); ++i)
            block[i] = char((i * 2654435761u) >> 13);
        for (qint64 written = 0; written < kCopyBytes; written += block.size())
            file.write(block.constData(), std::min<qint64>(block.size(), kCopyBytes - written));
    }
    Recording ready;
    ready.path = big;
    ready.format = QStringLiteral("opus");
    ready.status = RecordingStatus::Ready;
    // Alternating A and B in every round; the peer flushes its copy to disk
    // as the job does before it reports success.
    std::vector<double> cpSyncRates;
    std::vector<double> jobRates;
    for (int round = 0; round < kCopyRounds; ++round) {
        const QString cpTarget = dir + QStringLiteral("/cp.opus");
        const QString jobTarget = dir + QStringLiteral("/job.opus");
        QFile::remove(cpTarget);
        QFile::remove(jobTarget);
        qint64 cpSyncMs = 0;
        if (!runProcess(QStringLiteral("sh"),
                        {QStringLiteral("-c"), QStringLiteral("cp \"$0\" \"$1\" && sync \"$1\""),
                         big, cpTarget},
                        &cpSyncMs))
            return 1;
        const qint64 jobMs = runJob(ready, jobTarget, AudioFormat::Opus);
        if (jobMs < 0)
            return 1;
        cpSyncRates.push_back(megabytesPerSecond(kCopyBytes, cpSyncMs));
        jobRates.push_back(megabytesPerSecond(kCopyBytes, jobMs));
    }
    const Spread peer = spreadOf(cpSyncRates);
    const Spread ours = spreadOf(jobRates);
    const double share = 100.0 * ours.median / peer.median;
    std::printf("copy 200 MB, %d rounds (min / median / max MB/s): cp+sync %.0f / %.0f / %.0f, "
                "export job %.0f / %.0f / %.0f; job = %.0f %% of cp+sync (goal >= %.0f %%) %s\n",
                kCopyRounds, peer.min, peer.median, peer.max, ours.min, ours.median, ours.max,
                share, kCopyGoalPercent, share >= kCopyGoalPercent ? "met" : "MISSED");
    QFile::remove(big);

    // Conversion: one hour of Opus to MP3.
    const QString hour = dir + QStringLiteral("/hour.opus");
    if (!runProcess(ffmpegPath(),
                    QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                                QStringLiteral("error"), QStringLiteral("-nostdin"),
                                QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                QStringLiteral("sine=frequency=440:sample_rate=%1:duration=%2")
                                    .arg(kEngineRate)
                                    .arg(kRecordingSeconds),
                                QStringLiteral("-ac"), QStringLiteral("1")} +
                        codecArguments(AudioFormat::Opus) + QStringList{hour}))
        return 1;
    Recording recording;
    recording.path = hour;
    recording.title = QStringLiteral("Час");
    recording.format = QStringLiteral("opus");
    recording.status = RecordingStatus::Ready;
    recording.started = QDateTime::currentDateTime();
    recording.durationMs = qint64(kRecordingSeconds) * 1000;
    const QStringList bare = QStringList{QStringLiteral("-hide_banner"),
                                         QStringLiteral("-loglevel"),
                                         QStringLiteral("error"),
                                         QStringLiteral("-nostdin"),
                                         QStringLiteral("-y"),
                                         QStringLiteral("-i"),
                                         hour,
                                         QStringLiteral("-vn"),
                                         QStringLiteral("-ar"),
                                         QString::number(kEngineRate),
                                         QStringLiteral("-ac"),
                                         QStringLiteral("1"),
                                         QStringLiteral("-metadata"),
                                         QStringLiteral("title=") + recording.title,
                                         QStringLiteral("-metadata"),
                                         creationTimeArgument(recording.started)} +
                             codecArguments(AudioFormat::Mp3) +
                             QStringList{dir + QStringLiteral("/bare.mp3")};
    // Paired rounds, alternated, so that a busy moment of the machine falls
    // on both sides alike; the figure is the median of the per-round overheads.
    std::vector<double> overheads;
    std::vector<double> bareTimes;
    std::vector<double> jobTimes;
    for (int round = 0; round < kConversionRounds; ++round) {
        qint64 bareMs = 0;
        if (!runProcess(ffmpegPath(), bare, &bareMs))
            return 1;
        QFile::remove(dir + QStringLiteral("/job.mp3"));
        const qint64 jobMs = runJob(recording, dir + QStringLiteral("/job.mp3"), AudioFormat::Mp3);
        if (jobMs < 0)
            return 1;
        bareTimes.push_back(double(bareMs));
        jobTimes.push_back(double(jobMs));
        overheads.push_back(100.0 * double(jobMs - bareMs) / double(bareMs));
    }
    const Spread bareSpread = spreadOf(bareTimes);
    const Spread jobSpread = spreadOf(jobTimes);
    const Spread overhead = spreadOf(overheads);
    std::printf("convert %d min Opus to MP3, %d paired rounds: bare ffmpeg %.0f / %.0f / %.0f ms, "
                "export job %.0f / %.0f / %.0f ms; overhead %.1f / %.1f / %.1f %% (goal < %.0f %%) "
                "%s\n",
                kRecordingSeconds / 60, kConversionRounds, bareSpread.min, bareSpread.median,
                bareSpread.max, jobSpread.min, jobSpread.median, jobSpread.max, overhead.min,
                overhead.median, overhead.max, kConversionGoalPercent,
                overhead.median < kConversionGoalPercent ? "met" : "MISSED");
    return 0;
}
