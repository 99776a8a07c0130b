// How far apart the microphone and the other side land on the timeline when
// they carry the same sound. A remapped source of the default sink's right
// channel is made the microphone, so every click played into the sink reaches
// the recorder twice: through the monitor capture (stereo, downmixed to half
// level) and through the microphone (right channel, full level). In the
// decoded file the two copies are told apart by their levels, and the offset
// between them is the sync error. The peer is ffmpeg recording the same two
// sources with its pulse input and mixing them with amix; the two take turns
// for several runs on one private server of their own.

#include "core/engine.h"
#include "core/settings.h"
#include "recorder/recorderworker.h"
#include "tests/recorder/workerrig.h"
#include "tests/support/audioanalysis.h"
#include "tests/support/soundserver.h"
#include "tests/support/spread.h"
#include "tests/support/testpaths.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMediaDevices>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

using namespace tb;
using namespace tb::test;

namespace {

constexpr int kClickFrames = 480; // 10 ms of noise: a sharp correlation peak
constexpr double kClickAmplitude = 0.4;
constexpr int kClicks = 30;
constexpr int kClickSpacingFrames = 19200; // 400 ms
// Two seconds of silence first: a click half a second into a new playback
// stream was missing from the monitor path, which is a loss to be looked at
// on its own, not a sync error.
constexpr int kLeadFrames = 96000;
constexpr auto kLoopSource = "tembrel_loop";
// Normalised correlation: the microphone copy is 1.0, the monitor copy 0.5
// (a stereo frame with one silent channel is averaged), both at once 1.5. A
// stream placed between two samples, as the drift follower does, loses up
// to 40 % of either against the click's whole-sample shape: peaks are found
// against that shape, and then measured against the click moved by a
// fraction of a sample, in steps of kFractionSteps per sample.
constexpr double kPeakThreshold = 0.2;
constexpr double kCoincidentLevel = 1.25;
constexpr double kMicrophoneLevel = 0.75;
constexpr int kFractionSteps = 8;
// Copies less than two samples apart make one peak, at about the
// microphone's level; the energy of the window tells whether the monitor's
// copy is in it too (1.25 times a copy's, against 1.0 alone). Such a click is
// counted at that bound, the finest this measure resolves.
constexpr double kBothEnergy = 1.12;
constexpr int kUnresolvedFrames = 2;
constexpr int kSincTaps = 16; // each side
// Copies further apart than this are taken for different clicks.
constexpr int kClusterGapFrames = 9600;
constexpr int kRuns = 5;
constexpr double kGoalMedianMs = 2.0;
constexpr double kGoalWorstMs = 5.0;
// The worker's own microphone buffer, for the probe of the multimedia layer.
constexpr int kProbeBufferMs = 100;
constexpr int kProbeMinBuffer = 4096;
constexpr int kProbeMs = 2000;

std::vector<float> clickShape()
{
    QRandomGenerator random(7);
    std::vector<float> click(kClickFrames);
    for (float& sample : click)
        sample = float((random.generateDouble() * 2.0 - 1.0) * kClickAmplitude);
    return click;
}

// Stereo float file: silence on the left, the click train on the right.
QString writeClickTrain(const std::vector<float>& click)
{
    const QString path = QDir(testRoot()).filePath(QStringLiteral("clicks.f32"));
    const qint64 frames = kLeadFrames + qint64(kClicks) * kClickSpacingFrames;
    std::vector<float> data(size_t(frames) * 2, 0.0f);
    for (int n = 0; n < kClicks; ++n) {
        const qint64 start = kLeadFrames + qint64(n) * kClickSpacingFrames;
        for (int i = 0; i < kClickFrames; ++i)
            data[size_t(start + i) * 2 + 1] = click[size_t(i)];
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(reinterpret_cast<const char*>(data.data()), qint64(data.size() * sizeof(float)));
    return path;
}

// Sleeps in the event loop, so this thread costs nothing while it waits.
void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Copy
{
    double frame = 0.0;
    double level = 0.0;
};

// The click moved by -1/2 .. +1/2 sample, by a Hann-windowed sinc.
std::vector<std::vector<float>> shiftedClicks(const std::vector<float>& click)
{
    std::vector<std::vector<float>> shifted;
    for (int step = -kFractionSteps / 2; step <= kFractionSteps / 2; ++step) {
        const double delta = double(step) / kFractionSteps;
        std::vector<float> moved(click.size(), 0.0f);
        for (int i = 0; i < int(click.size()); ++i) {
            double sum = 0.0;
            for (int j = std::max(0, i - kSincTaps);
                 j <= std::min(int(click.size()) - 1, i + kSincTaps); ++j) {
                const double x = double(i - j) - delta;
                const double sinc = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
                const double window = 0.5 + 0.5 * std::cos(M_PI * x / (kSincTaps + 1));
                sum += click[size_t(j)] * sinc * window;
            }
            moved[size_t(i)] = float(sum);
        }
        shifted.push_back(std::move(moved));
    }
    return shifted;
}

// The click-long stretch of audio at `x` against a click's shape.
double dot(const float* x, const std::vector<float>& shape)
{
    double sum = 0.0;
    for (int i = 0; i < kClickFrames; ++i)
        sum += double(x[i]) * shape[size_t(i)];
    return sum;
}

double energyOf(const std::vector<float>& click)
{
    double energy = 0.0;
    for (float sample : click)
        energy += double(sample) * sample;
    return energy;
}

// Local maxima of the normalised correlation with the click, grouped into one
// group per click played.
std::vector<std::vector<Copy>> findCopies(const QList<float>& audio,
                                          const std::vector<float>& click)
{
    const double energy = energyOf(click);
    const qsizetype last = audio.size() - kClickFrames;
    std::vector<double> correlation(size_t(std::max<qsizetype>(last, 0)), 0.0);
    for (qsizetype k = 0; k < last; ++k)
        correlation[size_t(k)] = dot(audio.constData() + k, click) / energy;

    std::vector<std::vector<Copy>> groups;
    for (size_t k = 1; k + 1 < correlation.size(); ++k) {
        const double r = correlation[k];
        if (r < kPeakThreshold || r < correlation[k - 1] || r <= correlation[k + 1])
            continue;
        // Where between samples the copy lies, and its level there.
        Copy copy{double(k), r};
        static const std::vector<std::vector<float>> shifted = shiftedClicks(click);
        for (size_t n = 0; n < shifted.size(); ++n) {
            const double level = dot(audio.constData() + k, shifted[n]) / energy;
            if (level > copy.level) {
                copy.level = level;
                copy.frame = double(k) + double(int(n) - kFractionSteps / 2) / kFractionSteps;
            }
        }
        if (groups.empty() || copy.frame - groups.back().back().frame > kClusterGapFrames)
            groups.push_back({copy});
        else
            groups.back().push_back(copy);
    }
    return groups;
}

// The source output line of the microphone stream, for the figures' context.
void printMicrophoneLatency(const SoundServer& server)
{
    const QString outputs =
        server.pactl({QStringLiteral("list"), QStringLiteral("source-outputs")});
    for (const QString& line : outputs.split(QLatin1Char('\n'))) {
        const QString text = line.trimmed();
        if (text.startsWith(QLatin1String("Source:")) ||
            text.startsWith(QLatin1String("Buffer Latency")) ||
            text.startsWith(QLatin1String("Source Latency")) ||
            text.startsWith(QLatin1String("Sample Specification")) ||
            text.startsWith(QLatin1String("application.name")))
            std::printf("    %s\n", qPrintable(text));
    }
}

// How the multimedia layer hands out the microphone on its own: the block
// size and the pacing the worker's time stamps have to live with.
void printMicrophonePacing()
{
    QAudioDevice device;
    for (const QAudioDevice& input : QMediaDevices::audioInputs()) {
        if (input.id() == QByteArray(kLoopSource))
            device = input;
    }
    if (device.isNull())
        return;
    const QAudioFormat format = device.preferredFormat();
    QAudioSource source(device, format);
    source.setBufferSize(std::max(format.bytesForDuration(kProbeBufferMs * 1000), kProbeMinBuffer));
    QIODevice* input = source.start();
    if (!input)
        return;
    std::vector<double> intervals;
    std::vector<double> chunks;
    QElapsedTimer clock;
    clock.start();
    qint64 last = -1;
    QObject::connect(input, &QIODevice::readyRead, input, [&] {
        const QByteArray bytes = input->readAll();
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0)
            intervals.push_back(double(now - last) / 1e6);
        last = now;
        chunks.push_back(double(format.durationForBytes(qint32(bytes.size()))) / 1000.0);
    });
    waitMs(kProbeMs);
    source.stop();
    if (intervals.empty())
        return;
    std::sort(intervals.begin(), intervals.end());
    std::sort(chunks.begin(), chunks.end());
    std::printf("  the microphone alone (%s, %d Hz, buffer %d bytes): readyRead every %.1f ms "
                "(median; %.1f .. %.1f), %.1f ms of audio per read (median; %.1f .. %.1f)\n",
                qPrintable(device.description()), format.sampleRate(), int(source.bufferSize()),
                intervals[intervals.size() / 2], intervals.front(), intervals.back(),
                chunks[chunks.size() / 2], chunks.front(), chunks.back());
}

struct Figures
{
    std::vector<double> offsets;
    int incomplete = 0;
    // The one copy each of those had: near 1.5, the two copies too close to
    // tell apart; near 1.0 or 0.5, one side is missing.
    std::vector<double> incompleteLevels;
    double median = 0.0;
    double worst = 0.0;
};

Figures measure(const QList<float>& audio, const std::vector<float>& click)
{
    Figures figures;
    const double energy = energyOf(click);
    for (const std::vector<Copy>& group : findCopies(audio, click)) {
        std::vector<Copy> copies = group;
        std::sort(copies.begin(), copies.end(),
                  [](const Copy& a, const Copy& b) { return a.level > b.level; });
        if (copies.front().level > kCoincidentLevel) {
            figures.offsets.push_back(0.0);
            continue;
        }
        if (copies.size() < 2 && copies.front().level >= kMicrophoneLevel) {
            const qsizetype from = qsizetype(copies.front().frame);
            double sum = 0.0;
            for (qsizetype i = from; i < std::min(audio.size(), from + kClickFrames); ++i)
                sum += double(audio.at(i)) * audio.at(i);
            if (sum / energy >= kBothEnergy) {
                figures.offsets.push_back(kUnresolvedFrames * 1000.0 / kEngineRate);
                continue;
            }
        }
        if (copies.size() < 2 || copies.front().level < kMicrophoneLevel) {
            ++figures.incomplete;
            figures.incompleteLevels.push_back(copies.front().level);
            continue;
        }
        // The louder copy is the microphone's; positive means it is late.
        figures.offsets.push_back((copies[0].frame - copies[1].frame) * 1000.0 / kEngineRate);
    }
    std::vector<double> magnitudes;
    for (double value : figures.offsets)
        magnitudes.push_back(std::fabs(value));
    std::sort(magnitudes.begin(), magnitudes.end());
    if (!magnitudes.empty()) {
        figures.median = magnitudes[magnitudes.size() / 2];
        figures.worst = magnitudes.back();
    }
    return figures;
}

std::unique_ptr<QProcess> playTrain(const QString& train)
{
    auto player = std::make_unique<QProcess>();
    player->setProgram(QStringLiteral("pacat"));
    player->setArguments({QStringLiteral("--playback"), QStringLiteral("--raw"),
                          QStringLiteral("--format=float32le"),
                          QStringLiteral("--rate=%1").arg(kEngineRate),
                          QStringLiteral("--channels=2"),
                          QStringLiteral("--device=") + QLatin1String(SoundServer::kSpeakers),
                          QStringLiteral("--latency-msec=20"), train});
    player->start();
    return player;
}

void waitFinished(QProcess& process)
{
    while (process.state() != QProcess::NotRunning)
        waitMs(50);
}

// Through the recorder's worker, as a call is recorded; the file's path, or
// empty.
QString recordOurs(const QString& train, int run, bool printStreams, const SoundServer& server)
{
    const QString part = partFile(QStringLiteral("sync-%1.wav").arg(run));
    WorkerRig rig;
    Settings settings;
    settings.format = AudioFormat::Wav;
    settings.compressionEnabled = false;
    // One click into both sides at once is, to the echo canceller, the
    // speakers heard by the microphone: it would take the click out.
    settings.echoCancellation = false;
    settings.microphoneId = QByteArray(kLoopSource);
    rig.begin(settings, part);
    if (rig.waitSource(QStringLiteral("Источник: ")) < 0 ||
        rig.waitSource(QStringLiteral("Микрофон: ")) < 0) {
        std::fprintf(stderr, "the recording did not start both sources: %s\n",
                     qPrintable(rig.sourceTexts().join(QStringLiteral(" | "))));
        return {};
    }
    waitMs(1000);
    const std::unique_ptr<QProcess> player = playTrain(train);
    waitMs(3000);
    if (printStreams) {
        std::printf("Streams while recording (pactl list source-outputs):\n");
        printMicrophoneLatency(server);
    }
    waitFinished(*player);
    waitMs(500);
    rig.stop();
    if (!rig.waitCompleted() || !rig.completedError().isEmpty()) {
        std::fprintf(stderr, "the recording failed: %s\n", qPrintable(rig.completedError()));
        return {};
    }
    return part.left(part.size() - 5);
}

// The peer: both sources through ffmpeg's pulse input, summed as they come.
QString recordPeer(const QString& train, int run)
{
    const QString file = QDir(testRoot()).filePath(QStringLiteral("peer-%1.wav").arg(run));
    QProcess ffmpeg;
    ffmpeg.setProgram(QStringLiteral("ffmpeg"));
    ffmpeg.setArguments(
        {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
         QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("pulse"), QStringLiteral("-i"),
         QLatin1String(SoundServer::kSpeakers) + QStringLiteral(".monitor"), QStringLiteral("-f"),
         QStringLiteral("pulse"), QStringLiteral("-i"), QLatin1String(kLoopSource),
         QStringLiteral("-filter_complex"),
         QStringLiteral("[0:a]pan=mono|c0=0.5*c0+0.5*c1[o];[1:a]aformat=channel_layouts=mono[m];"
                        "[o][m]amix=inputs=2:normalize=0"),
         QStringLiteral("-ar"), QString::number(kEngineRate), file});
    ffmpeg.start();
    if (!ffmpeg.waitForStarted())
        return {};
    waitMs(1000);
    const std::unique_ptr<QProcess> player = playTrain(train);
    waitFinished(*player);
    waitMs(500);
    // ffmpeg ends a recording cleanly on SIGTERM, its file's header written.
    ffmpeg.terminate();
    if (!ffmpeg.waitForFinished(10000))
        return {};
    return file;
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
    bool ok = false;
    server.pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                  QStringLiteral("source_name=") + QLatin1String(kLoopSource),
                  QStringLiteral("master=") + QLatin1String(SoundServer::kSpeakers) +
                      QStringLiteral(".monitor"),
                  QStringLiteral("master_channel_map=front-right"),
                  QStringLiteral("channel_map=mono"), QStringLiteral("channels=1"),
                  QStringLiteral("source_properties=device.description=Петля")},
                 &ok);
    if (ok)
        server.pactl({QStringLiteral("set-default-source"), QLatin1String(kLoopSource)}, &ok);
    if (!ok) {
        std::fprintf(stderr, "cannot make the loop microphone\n");
        return 1;
    }

    const std::vector<float> click = clickShape();
    const QString train = writeClickTrain(click);
    std::vector<double> ourMedians, ourWorsts, peerMedians, peerWorsts;
    int ourUnmeasured = 0;
    int peerUnmeasured = 0;
    std::printf("Microphone %s and the other side carrying the same %d clicks, recorded as "
                "WAV without compression, %d runs each, taking turns:\n",
                kLoopSource, kClicks, kRuns);
    for (int run = 0; run < kRuns; ++run) {
        for (const bool ours : {true, false}) {
            const QString file =
                ours ? recordOurs(train, run, run == 0, server) : recordPeer(train, run);
            if (file.isEmpty()) {
                std::fprintf(stderr, "run %d of %s failed\n", run + 1,
                             ours ? "the recorder" : "ffmpeg");
                return 1;
            }
            const Figures figures = measure(decodeAudio(file), click);
            std::printf("  run %d, %-8s: %2zu of %d clicks measured (%d incomplete), |offset| "
                        "median %.2f ms, worst %.2f ms; offsets:",
                        run + 1, ours ? "Tembrel" : "ffmpeg", figures.offsets.size(), kClicks,
                        figures.incomplete, figures.median, figures.worst);
            for (double value : figures.offsets)
                std::printf(" %.2f", value);
            if (!figures.incompleteLevels.empty()) {
                std::printf("; levels of the incomplete:");
                for (double value : figures.incompleteLevels)
                    std::printf(" %.2f", value);
            }
            std::printf("\n");
            // A run without one measured click counts as missing the goal.
            if (figures.offsets.empty()) {
                (ours ? ourUnmeasured : peerUnmeasured) += 1;
                continue;
            }
            (ours ? ourMedians : peerMedians).push_back(figures.median);
            (ours ? ourWorsts : peerWorsts).push_back(figures.worst);
        }
    }
    const auto row = [](const char* name, const std::vector<double>& medians,
                        const std::vector<double>& worsts) {
        const Spread m = spread(medians);
        const Spread w = spread(worsts);
        std::printf("  %-20s median of a run %.2f / %.2f / %.2f ms, worst of a run %.2f / "
                    "%.2f / %.2f ms (min / median / max)\n",
                    name, m.min, m.median, m.max, w.min, w.median, w.max);
    };
    std::printf("\n");
    row("Tembrel", ourMedians, ourWorsts);
    row("ffmpeg + amix (peer)", peerMedians, peerWorsts);
    const Spread m = spread(ourMedians);
    const Spread w = spread(ourWorsts);
    if (ourUnmeasured + peerUnmeasured > 0)
        std::printf("  runs without a measured click: Tembrel %d, ffmpeg %d\n", ourUnmeasured,
                    peerUnmeasured);
    const bool met = ourUnmeasured == 0 && m.max <= kGoalMedianMs && w.max <= kGoalWorstMs;
    std::printf("  goal: median <= %.0f ms, worst <= %.0f ms in every run: %s\n", kGoalMedianMs,
                kGoalWorstMs, met ? "MET" : "MISSED");
    printMicrophonePacing();
    return 0;
}
