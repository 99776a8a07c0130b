// Time from setAudioFile to waveformReady(true) for a one-hour Opus recording,
// beside the bare ffmpeg decode of the same file with the same arguments to
// /dev/null, alternating in one run so both see the same machine load. In the
// same rounds, the same hour as one of our own calls, with the peaks the
// recorder writes beside it: from setAudioFile to the waveform painted.
//
// Usage: bench_waveformtimeline [recording.opus] [rounds]
// Without a recording one is made (once) in the system's temporary folder.

#include "core/engine.h"
#include "media/ffmpeg.h"
#include "media/peaksfile.h"
#include "media/waveformdecoder.h"
#include "widgets/waveformtimeline.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPixmap>
#include <QProcess>
#include <QSignalSpy>
#include <QtEndian>

#include <algorithm>
#include <cstdio>

#include <sys/resource.h>

namespace {

// Times three ways of getting a waveform and prints medians against two goals. main makes or
// reuses the recording and a copy of it with a peaks file, then in each round runs a bare decode,
// the widget on the plain recording and the widget on the copy, in that order. CPU readings are
// taken around the first two only. Each timing function returns milliseconds, or -1 on failure,
// and one failure ends the program without a summary. Both input files stay on disk and are reused
// by later runs.
constexpr int kDefaultRounds = 5;
// Largest accepted ratio of widget time to bare decode time, so 1.1 allows the widget ten percent
// more.
constexpr double kGoal = 1.1;
// Ten minutes, applied to each single wait and not to a whole run.
constexpr int kDecodeTimeoutMs = 600000;
constexpr int kHourSeconds = 3600;
constexpr double kCallGoalMs = 50.0;
constexpr int kTimelineWidth = 1200;
constexpr int kTimelineHeight = 120;

// Returns at once if the path exists, whatever the file holds, so a recording given by the user is
// never overwritten.
bool makeRecording(const QString& path)
{
    if (QFile::exists(path))
        return true;
    std::printf("making a one-hour Opus recording at %s ...\n", qPrintable(path));
    std::fflush(stdout);
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The encoder writes under another name and the file is renamed only after a clean exit. An
    // interrupted run therefore leaves no half-written file that the exists check would accept
    // next time.
    const QString partial = path + QStringLiteral(".part");
    QStringList arguments = {"-hide_banner",
                             "-loglevel",
                             "error",
                             "-nostdin",
                             "-y",
                             "-f",
                             "lavfi",
                             "-i",
                             QStringLiteral("sine=frequency=220:sample_rate=%1:duration=%2")
                                 .arg(tb::kEngineRate)
                                 .arg(kHourSeconds),
                             "-af",
                             "volume='0.3+0.6*abs(sin(0.7*t))':eval=frame"};
    arguments << tb::codecArguments(tb::AudioFormat::Opus) << partial;
    ffmpeg.start(tb::ffmpegPath(), arguments);
    // -1 waits without a limit, since the time to encode an hour depends on the machine.
    if (!ffmpeg.waitForFinished(-1) || ffmpeg.exitCode() != 0)
        return false;
    return QFile::rename(partial, path);
}

// Our own call: the same audio under another name, with the peaks the
// recorder would have written from its samples.
bool makeCall(const QString& recording, const QString& call)
{
    const QString sidecar = tb::PeaksFile::pathFor(call);
    if (QFile::exists(call) && QFile::exists(sidecar))
        return true;
    std::printf("writing the peaks of %s ...\n", qPrintable(call));
    std::fflush(stdout);
    // QFile::copy refuses to overwrite, so a copy left without its peaks file has to go first.
    QFile::remove(call);
    if (!QFile::copy(recording, call))
        return false;
    tb::PeaksFile peaks;
    QString error;
    if (!peaks.open(sidecar, error))
        return false;
    QProcess ffmpeg;
    ffmpeg.start(tb::ffmpegPath(), tb::WaveformDecoder::arguments(recording));
    QByteArray pending;
    QList<float> samples;
    // The second condition drains output that is still buffered once the process has ended and no
    // further readyRead comes.
    while (ffmpeg.waitForReadyRead(kDecodeTimeoutMs) || ffmpeg.bytesAvailable() > 0) {
        pending += ffmpeg.readAllStandardOutput();
        // A read can end in the middle of a 16-bit sample. With 5 bytes pending, count is 2, four
        // bytes are converted and removed, and the odd byte stays to be joined by the next read.
        const qsizetype count = pending.size() / 2;
        samples.resize(count);
        for (qsizetype i = 0; i < count; ++i)
            samples[i] = float(qFromLittleEndian<qint16>(pending.constData() + 2 * i)) / 32768.0f;
        pending.remove(0, count * 2);
        if (!peaks.append(samples, error))
            return false;
    }
    ffmpeg.waitForFinished(kDecodeTimeoutMs);
    return ffmpeg.exitCode() == 0 && peaks.close(error);
}

// The spy is connected before the file is set, and wait() counts only signals that arrive while it
// runs the event loop. The clock covers loading and one painting; the size is set beforehand so
// that resizing is not timed.
double callMs(const QString& path)
{
    tb::WaveformTimeline timeline;
    timeline.resize(kTimelineWidth, kTimelineHeight);
    QSignalSpy ready(&timeline, &tb::WaveformTimeline::waveformReady);
    QElapsedTimer timer;
    timer.start();
    timeline.setAudioFile(path);
    if (!ready.wait(kDecodeTimeoutMs) || !ready.first().first().toBool())
        return -1;
    // Painted once with the peaks, as the screen would show them.
    const QPixmap shown = timeline.grab();
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    return shown.isNull() ? -1 : ms;
}

// The clock includes starting the process. Output goes to the null device, so no time is spent
// passing samples through a pipe to this program.
double bareMs(const QString& path)
{
    QProcess ffmpeg;
    ffmpeg.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    ffmpeg.start(tb::ffmpegPath(), tb::WaveformDecoder::arguments(path));
    if (!ffmpeg.waitForFinished(kDecodeTimeoutMs) || ffmpeg.exitCode() != 0)
        return -1;
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

double widgetMs(const QString& path, qsizetype& peaks)
{
    tb::WaveformTimeline timeline;
    QSignalSpy ready(&timeline, &tb::WaveformTimeline::waveformReady);
    QElapsedTimer timer;
    timer.start();
    timeline.setAudioFile(path);
    if (!ready.wait(kDecodeTimeoutMs) || !ready.first().first().toBool())
        return -1;
    // Read before the peaks are fetched, so that fetching them is not timed. On failure the
    // caller's peaks count stays as it was.
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    peaks = timeline.waveform().size();
    return ms;
}

// CPU seconds spent so far by this process and by its children that ended.
double cpuSeconds()
{
    double total = 0;
    // RUSAGE_CHILDREN counts a child only after it has ended and been waited for, so a reading
    // taken while a decoder still runs would miss its share.
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// Takes a copy, so the caller's order survives. An even count gives the upper middle value: of
// four, the third. An empty list gives 0.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // Qt reads this when the application object is built, so it must be set before that; no
    // display is then needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString path = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                  : QDir::tempPath() + QStringLiteral("/tembrel-bench-hour.opus");
    // atoi gives 0 for text that is not a number, which becomes one round.
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : kDefaultRounds;
    if (tb::ffmpegPath().isEmpty() || !makeRecording(path)) {
        std::fprintf(stderr, "no recording to decode\n");
        return 1;
    }
    const QString call = path + QStringLiteral("-call.opus");
    if (!makeCall(path, call)) {
        std::fprintf(stderr, "no peaks for the call\n");
        return 1;
    }

    QList<double> bare;
    QList<double> widget;
    QList<double> own;
    QList<double> bareCpu;
    QList<double> widgetCpu;
    qsizetype peaks = 0;
    for (int round = 1; round <= rounds; ++round) {
        const double cpu0 = cpuSeconds();
        const double b = bareMs(path);
        const double cpu1 = cpuSeconds();
        const double w = widgetMs(path, peaks);
        // Taken before callMs, so the call's CPU time falls into neither difference.
        const double cpu2 = cpuSeconds();
        const double c = callMs(call);
        if (b < 0 || w < 0 || c < 0) {
            std::fprintf(stderr, "decode failed in round %d\n", round);
            return 1;
        }
        bare.append(b);
        widget.append(w);
        bareCpu.append(cpu1 - cpu0);
        widgetCpu.append(cpu2 - cpu1);
        own.append(c);
        std::printf("round %d: bare ffmpeg %.0f ms, waveform %.0f ms (%.3fx), %lld peaks; "
                    "CPU bare %.2f s, waveform %.2f s; our call's waveform %.1f ms\n",
                    round, b, w, w / b, static_cast<long long>(peaks), cpu1 - cpu0, cpu2 - cpu1, c);
        std::fflush(stdout);
    }
    // Ratios are paired by round, so load that slows a whole round largely cancels out. Bare 100,
    // 200, 300 and widget 110, 210, 360 give 1.10, 1.05, 1.20 with median 1.10, while the ratio of
    // the medians would be 1.05.
    QList<double> ratios;
    for (qsizetype i = 0; i < bare.size(); ++i)
        ratios.append(widget.at(i) / bare.at(i));
    // Sorted for first() and last() below, which serve as minimum and maximum; median() sorts its
    // own copy.
    std::sort(ratios.begin(), ratios.end());
    const double ratio = median(ratios);
    std::printf("median: bare ffmpeg %.0f ms, waveform %.0f ms; per-round ratio min / median / max "
                "%.3f / %.3f / %.3f (goal <= %.2f) %s\n",
                median(bare), median(widget), ratios.first(), ratio, ratios.last(), kGoal,
                ratio <= kGoal ? "met" : "MISSED");
    // Parts side by side shorten the wait, not the work: the CPU is shown beside it.
    std::printf("CPU per decode, median: bare ffmpeg %.2f s, waveform %.2f s (%.3fx)\n",
                median(bareCpu), median(widgetCpu), median(widgetCpu) / median(bareCpu));
    std::sort(own.begin(), own.end());
    const double ownMedian = median(own);
    std::printf("waveform of a Tembrel call on screen after selection: min / median / max "
                "%.1f / %.1f / %.1f ms (goal <= %.0f ms) %s; peer, bare ffmpeg decode: %.0f ms\n",
                own.first(), ownMedian, own.last(), kCallGoalMs,
                ownMedian <= kCallGoalMs ? "met" : "MISSED", median(bare));
    // A missed goal shows only in the printed text; the exit code is 1 just for missing input or a
    // failed round.
    return 0;
}
