// How long a new playback stream waits before its first captured block.
// Application capture follows new streams as the server announces them; the
// reference is an output capture of the same sink, which hears the stream as
// soon as the server mixes it. Runs on a private server of its own.

#include "capture/capturebackend.h"
#include "core/engine.h"
#include "core/steadyclock.h"
#include "tests/support/audioanalysis.h"
#include "tests/support/soundserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace tb;
using namespace tb::test;

namespace {

constexpr int kTrials = 12;
constexpr double kTone = 1000.0;
constexpr double kHeardLevel = 0.1;
constexpr qint64 kTrialLimitMs = 5000;
constexpr auto kBinary = "bench_call";

// Stamps the server's "new sink-input" events as they happen, on a thread of
// its own so that a capture blocking the main thread cannot delay the stamp.
class EventClock
{
public:
    EventClock()
    {
        pipe = popen("pactl subscribe 2>/dev/null", "r");
        if (pipe)
            reader = std::thread([this] { run(); });
    }
    ~EventClock()
    {
        if (reader.joinable())
            reader.join();
        if (pipe)
            pclose(pipe);
    }

    bool wait(unsigned int& index, qint64& when, const std::set<unsigned int>& known)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kTrialLimitMs) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (const auto& [input, time] : appeared) {
                    if (!known.count(input)) {
                        index = input;
                        when = time;
                        return true;
                    }
                }
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return false;
    }

private:
    void run()
    {
        char line[256];
        while (fgets(line, sizeof line, pipe)) {
            const qint64 stamp = steadyNowNs();
            unsigned int input = 0;
            if (std::sscanf(line, "Event 'new' on sink-input #%u", &input) == 1) {
                std::lock_guard<std::mutex> lock(mutex);
                appeared.emplace(input, stamp);
            }
        }
    }

    FILE* pipe = nullptr;
    std::thread reader;
    std::mutex mutex;
    std::map<unsigned int, qint64> appeared;
};

void stopPlayer(QProcess& player)
{
    player.kill();
    player.waitForFinished();
}

struct Figures
{
    std::vector<double> ms;
    double warmUpMs = -1;

    void print(const char* what) const
    {
        if (ms.empty()) {
            std::printf("%-34s no measurements\n", what);
            return;
        }
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        double sum = 0;
        for (double value : sorted)
            sum += value;
        std::printf("%-34s n=%zu  min %7.1f  median %7.1f  mean %7.1f  max %7.1f ms\n", what,
                    sorted.size(), sorted.front(), sorted[sorted.size() / 2],
                    sum / static_cast<double>(sorted.size()), sorted.back());
        std::printf("%-34s %.0f ms\n", "  first stream (warm-up, not counted):", warmUpMs);
        std::printf("%-34s", "  each trial (ms):");
        for (double value : ms)
            std::printf(" %.0f", value);
        std::printf("\n");
    }
};

ToneSpec trialTone(double amplitude)
{
    ToneSpec tone;
    tone.frequency = kTone;
    tone.amplitude = amplitude;
    tone.seconds = 60;
    tone.binary = QLatin1String(kBinary);
    return tone;
}

// Starts one new player per trial and measures from the server listing it to
// the first block that carries it, as `heard` decides.
template <typename Heard>
Figures measure(const SoundServer& server, EventClock& events, std::set<unsigned int>& known,
                CaptureBackend& backend, Heard heard)
{
    Figures figures;
    qint64 appearedNs = 0;
    qint64 firstBlockNs = 0;
    bool waiting = false;
    const QMetaObject::Connection connection =
        QObject::connect(&backend, &CaptureBackend::block, [&](const AudioBlock& block) {
            if (waiting && heard(block)) {
                firstBlockNs = steadyNowNs();
                waiting = false;
            }
        });
    // The first stream on a fresh server is slow to start; it is shown apart.
    for (int trial = 0; trial <= kTrials; ++trial) {
        firstBlockNs = 0;
        waiting = true;
        auto player = server.playTone(trialTone(0.5));
        unsigned int input = 0;
        if (!events.wait(input, appearedNs, known)) {
            std::printf("trial %d: the player never appeared\n", trial);
            continue;
        }
        known.insert(input);
        QElapsedTimer clock;
        clock.start();
        while (waiting && clock.elapsed() < kTrialLimitMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (firstBlockNs && trial == 0)
            figures.warmUpMs = double(firstBlockNs - appearedNs) / 1e6;
        else if (firstBlockNs)
            figures.ms.push_back(double(firstBlockNs - appearedNs) / 1e6);
        else
            std::printf("trial %d: no block within %lld ms\n", trial,
                        static_cast<long long>(kTrialLimitMs));
        stopPlayer(*player);
        // Spread the next start over the refresh period.
        clock.restart();
        const int pause = 200 + (trial * 263) % 1000;
        while (clock.elapsed() < pause)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    QObject::disconnect(connection);
    return figures;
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
    std::set<unsigned int> known;
    Figures reference;
    Figures application;
    {
        EventClock events;
        // A silent player of the application keeps its capture alive between
        // trials, as a call's idle stream would.
        auto anchor = server.playTone(trialTone(0.0));
        unsigned int anchorInput = 0;
        qint64 ignored = 0;
        if (!events.wait(anchorInput, ignored, known)) {
            std::fprintf(stderr, "the silent player never appeared\n");
            return 1;
        }
        known.insert(anchorInput);

        const QString speakers = QLatin1String(SoundServer::kSpeakers);
        auto output = makeCaptureBackend();
        if (!output->start(Selection{SourceKind::SystemOutput, speakers}, speakers, error)) {
            std::fprintf(stderr, "output capture: %s\n", qPrintable(error));
            return 1;
        }
        reference = measure(server, events, known, *output, [](const AudioBlock& block) {
            return toneAmplitude(block.samples, kTone) > kHeardLevel;
        });
        output.reset();

        const QString target = QStringLiteral("app:") + QLatin1String(kBinary);
        auto capture = makeCaptureBackend();
        if (!capture->start(Selection{SourceKind::Application, target}, target, error)) {
            std::fprintf(stderr, "application capture: %s\n", qPrintable(error));
            return 1;
        }
        std::set<QString> keys;
        bool anchorSeen = false;
        QElapsedTimer clock;
        clock.start();
        // The anchor's own stream is not a new one.
        QObject::connect(capture.get(), &CaptureBackend::block, [&](const AudioBlock& block) {
            if (!anchorSeen) {
                keys.insert(block.streamKey);
                anchorSeen = true;
            }
        });
        while (!anchorSeen && clock.elapsed() < kTrialLimitMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        application = measure(server, events, known, *capture, [&](const AudioBlock& block) {
            return keys.insert(block.streamKey).second;
        });
        capture.reset();
        stopPlayer(*anchor);
        // Ending the server ends "pactl subscribe", and with it the reader.
        server.stop();
    }

    std::printf("From a new playback stream appearing on the server to its first block:\n");
    reference.print("output capture (reference)");
    application.print("application capture");
    return 0;
}
