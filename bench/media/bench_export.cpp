// Export throughput: the job's copy path against a plain `cp` of the same file,
// (and against `cp` plus `sync` of the copy, since the job's commit makes the new
// file durable before it replaces the target), and its conversion of a one-hour Opus recording to
// MP3 against the same ffmpeg command run bare. Usage: bench_export [work folder]

#include "core/engine.h"
#include "media/exportjob.h"
#include "media/ffmpeg.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using namespace tb;

namespace {

// Decimal megabytes, as in megabytesPerSecond. The printed "copy 200 MB" is fixed text and has to
// be changed along with this.
constexpr qint64 kCopyBytes = 200LL * 1000 * 1000;
constexpr int kRecordingSeconds = 3600;
constexpr int kCopyRounds = 3;
constexpr int kConversionRounds = 2;

// Succeeds only on a normal exit with code 0. The time includes launching the program and is
// stored even when the run fails.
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
    // Connected before start, so a finish reported from within start is not missed.
    QObject::connect(&job, &ExportJob::finished, &loop, [&](bool ok, const QString& message) {
        success = ok;
        if (!ok)
            std::fprintf(stderr, "export failed: %s\n", qPrintable(message));
        loop.quit();
    });
    QElapsedTimer clock;
    clock.start();
    job.start(recording, target, format);
    // A job that ends inside start has already called quit, which does nothing to a loop not yet
    // running; entering the loop then would wait forever.
    if (job.isRunning())
        loop.exec();
    return success ? clock.elapsed() : -1;
}

// For example, 200000000 bytes in 250 ms is 200 / 0.25 = 800 MB/s. A time of 0 ms gives 0 instead
// of a division by zero.
double megabytesPerSecond(qint64 bytes, qint64 ms)
{
    return ms > 0 ? double(bytes) / 1e6 / (double(ms) / 1000.0) : 0.0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The folder argument chooses which disk is measured. The X characters are replaced by a
    // unique suffix, and the folder is deleted with its contents when main returns.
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
        // The enclosing block closes the file, flushing what is still buffered, before cp or the
        // job reads it.
        QFile file(big);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        QByteArray block(1 << 20, '\0');
        // Fills the block with varying bytes instead of zeros. The result is not real Opus audio,
        // so this part works only while the job copies the file without decoding it.
        for (qsizetype i = 0; i < block.size(); ++i)
            block[i] = char((i * 2654435761u) >> 13);
        // The last write is cut to size: 190 full blocks make 199229440 bytes, and the 191st adds
        // the remaining 770560.
        for (qint64 written = 0; written < kCopyBytes; written += block.size())
            file.write(block.constData(), std::min<qint64>(block.size(), kCopyBytes - written));
    }
    // The format matches the target passed to runJob, which is what selects the copy path.
    Recording ready;
    ready.path = big;
    ready.format = QStringLiteral("opus");
    ready.status = RecordingStatus::Ready;
    // A negative value means no round has been measured yet, so the first time is taken as it is.
    qint64 bestCp = -1;
    qint64 bestCpSync = -1;
    qint64 bestJob = -1;
    for (int round = 0; round < kCopyRounds; ++round) {
        const QString cpTarget = dir + QStringLiteral("/cp.opus");
        const QString jobTarget = dir + QStringLiteral("/job.opus");
        // Old targets are removed outside the timed parts, so the copies create new files and do
        // not pay for replacing earlier ones.
        QFile::remove(cpTarget);
        QFile::remove(jobTarget);
        qint64 cpMs = 0;
        if (!runProcess(QStringLiteral("cp"), {big, cpTarget}, &cpMs))
            return 1;
        QFile::remove(cpTarget);
        qint64 cpSyncMs = 0;
        // With sh -c the arguments after the script become $0 and $1, here the source and the
        // target, so paths with spaces need no escaping. The && keeps a failed cp from being
        // hidden by sync.
        if (!runProcess(QStringLiteral("sh"),
                        {QStringLiteral("-c"), QStringLiteral("cp \"$0\" \"$1\" && sync \"$1\""),
                         big, cpTarget},
                        &cpSyncMs))
            return 1;
        const qint64 jobMs = runJob(ready, jobTarget, AudioFormat::Opus);
        if (jobMs < 0)
            return 1;
        bestCpSync = bestCpSync < 0 ? cpSyncMs : std::min(bestCpSync, cpSyncMs);
        bestCp = bestCp < 0 ? cpMs : std::min(bestCp, cpMs);
        bestJob = bestJob < 0 ? jobMs : std::min(bestJob, jobMs);
    }
    const double cpRate = megabytesPerSecond(kCopyBytes, bestCp);
    const double jobRate = megabytesPerSecond(kCopyBytes, bestJob);
    const double cpSyncRate = megabytesPerSecond(kCopyBytes, bestCpSync);
    // The percentages compare rates, not times: a job at 500 MB/s beside cp at 1000 MB/s shows 50
    // %, and above 100 % the job was faster.
    std::printf("copy 200 MB (best of %d): cp %lld ms = %.0f MB/s, cp+sync %lld ms = %.0f MB/s, "
                "export job %lld ms = %.0f MB/s; job/cp %.0f %%, job/(cp+sync) %.0f %%\n",
                kCopyRounds, bestCp, cpRate, bestCpSync, cpSyncRate, bestJob, jobRate,
                100.0 * jobRate / cpRate, 100.0 * jobRate / cpSyncRate);
    QFile::remove(big);

    // Conversion: one hour of Opus to MP3.
    const QString hour = dir + QStringLiteral("/hour.opus");
    // Makes the hour of sound from a generated sine tone and encodes it with the arguments
    // codecArguments gives for Opus, so no sample file is needed.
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
    // Has to match the command the job runs, since a difference in options would show up as
    // overhead. The -y is needed because later rounds write the same bare.mp3 and -nostdin leaves
    // no way to confirm.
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
    // Alternated and best of each, so that a busy moment of the machine does not
    // count against one side only.
    qint64 bareMs = -1;
    qint64 jobMs = -1;
    for (int round = 0; round < kConversionRounds; ++round) {
        qint64 ms = 0;
        if (!runProcess(ffmpegPath(), bare, &ms))
            return 1;
        bareMs = bareMs < 0 ? ms : std::min(bareMs, ms);
        QFile::remove(dir + QStringLiteral("/job.mp3"));
        // Reuses ms, where a negative value now means the export failed.
        ms = runJob(recording, dir + QStringLiteral("/job.mp3"), AudioFormat::Mp3);
        if (ms < 0)
            return 1;
        jobMs = jobMs < 0 ? ms : std::min(jobMs, ms);
    }
    // Overhead is the extra time relative to the bare run: 10150 ms against 10000 ms is 1.5 %. It
    // can come out negative when the difference is smaller than the noise.
    std::printf("convert 1 h Opus to MP3 (best of %d): bare ffmpeg %lld ms, export job %lld ms, "
                "overhead %.1f %%\n",
                kConversionRounds, bareMs, jobMs, 100.0 * double(jobMs - bareMs) / double(bareMs));
    return 0;
}
