// Time from setAudioFile to waveformReady(true) for a one-hour Opus recording,
// beside the bare ffmpeg decode of the same file with the same arguments to
// /dev/null, alternating in one run so both see the same machine load.
//
// Usage: bench_waveformtimeline [recording.opus] [rounds]
// Without a recording one is made (once) in the system's temporary folder.

#include "core/engine.h"
#include "media/ffmpeg.h"
#include "media/waveformdecoder.h"
#include "widgets/waveformtimeline.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kDefaultRounds = 3;
constexpr int kDecodeTimeoutMs = 600000;
constexpr int kHourSeconds = 3600;

bool makeRecording(const QString& path)
{
    if (QFile::exists(path))
        return true;
    std::printf("making a one-hour Opus recording at %s ...\n", qPrintable(path));
    std::fflush(stdout);
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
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
    if (!ffmpeg.waitForFinished(-1) || ffmpeg.exitCode() != 0)
        return false;
    return QFile::rename(partial, path);
}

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
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    peaks = timeline.waveform().size();
    return ms;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString path = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                  : QDir::tempPath() + QStringLiteral("/tembrel-bench-hour.opus");
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : kDefaultRounds;
    if (tb::ffmpegPath().isEmpty() || !makeRecording(path)) {
        std::fprintf(stderr, "no recording to decode\n");
        return 1;
    }

    QList<double> bare;
    QList<double> widget;
    qsizetype peaks = 0;
    for (int round = 1; round <= rounds; ++round) {
        const double b = bareMs(path);
        const double w = widgetMs(path, peaks);
        if (b < 0 || w < 0) {
            std::fprintf(stderr, "decode failed in round %d\n", round);
            return 1;
        }
        bare.append(b);
        widget.append(w);
        std::printf("round %d: bare ffmpeg %.0f ms, waveform %.0f ms (%.3fx), %lld peaks\n", round,
                    b, w, w / b, static_cast<long long>(peaks));
        std::fflush(stdout);
    }
    const double ratio = median(widget) / median(bare);
    std::printf("median: bare ffmpeg %.0f ms, waveform %.0f ms, ratio %.3f (target <= 1.15)\n",
                median(bare), median(widget), ratio);
    return 0;
}
