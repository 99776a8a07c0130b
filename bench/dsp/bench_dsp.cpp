// Throughput of the recording engine's mixing and compression on one core.
// Prints the mixer's speed as a multiple of real time for a realistic call
// and the compressor's cost per sample beside the cost of the arithmetic it
// cannot avoid (one log10 and one pow per sample).

#include "core/engine.h"
#include "recorder/speechcompressor.h"
#include "recorder/timelinemixer.h"

#include <QList>
#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace tb;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 5;
constexpr double kCallSeconds = 120.0;
constexpr int kOtherSideFrames = 480;
constexpr int kMicrophoneRate = 44100;
constexpr int kMicrophoneFrames = 4410;
constexpr int kReadFrames = 960;
constexpr qint64 kLagFrames = 12000;
constexpr int kCompressorSamples = 4'000'000;

volatile double sink = 0.0;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Speech-like test signal: noise whose loudness changes every 100 ms over
// some 50 dB, with short pauses.
std::vector<float> speechLike(size_t count, quint32 seed)
{
    QRandomGenerator random(seed);
    std::vector<float> out(count);
    double amplitude = 0.1;
    for (size_t i = 0; i < count; ++i) {
        if (i % 4800 == 0) {
            amplitude =
                random.bounded(10) == 0 ? 0.0 : std::pow(10.0, -random.bounded(50.0) / 20.0);
        }
        out[i] = float((random.generateDouble() * 2.0 - 1.0) * amplitude);
    }
    return out;
}

// The call's blocks, cut in advance so that only the mixer is timed; the
// producers' blocks repeat every 30 s with fresh time stamps.
struct CallBlocks
{
    std::vector<AudioBlock> microphone;
    std::vector<AudioBlock> otherSide;
};

CallBlocks cutBlocks(const std::vector<float>& microphone, const std::vector<float>& otherSide)
{
    CallBlocks blocks;
    for (size_t at = 0; at + kMicrophoneFrames <= microphone.size(); at += kMicrophoneFrames) {
        AudioBlock block;
        block.sampleRate = kMicrophoneRate;
        block.channels = 2;
        block.channelMask = 0x3;
        block.streamKey = "mic";
        for (size_t i = 0; i < kMicrophoneFrames; ++i) {
            block.samples << microphone[at + i] << microphone[at + i];
        }
        blocks.microphone.push_back(block);
    }
    for (size_t at = 0; at + kOtherSideFrames <= otherSide.size(); at += kOtherSideFrames) {
        AudioBlock block;
        block.streamKey = "app";
        block.samples = QList<float>(otherSide.begin() + qsizetype(at),
                                     otherSide.begin() + qsizetype(at) + kOtherSideFrames);
        blocks.otherSide.push_back(block);
    }
    return blocks;
}

// Seconds of wall time for one simulated call through the mixer.
double runCall(bool compression, CallBlocks& blocks)
{
    TimelineMixer mixer;
    mixer.setCompressionEnabled(compression);
    mixer.reset(0);

    const qint64 totalFrames = qint64(kCallSeconds * kEngineRate);
    qint64 micFrames = 0; // frames of the 44.1 kHz stream delivered
    qint64 outFrames = 0;
    qint64 now = 0; // timeline frames
    size_t micBlock = 0;
    size_t outBlock = 0;

    const auto start = Clock::now();
    while (now < totalFrames) {
        now += kReadFrames;
        while (outFrames + kOtherSideFrames <= now) {
            AudioBlock& out = blocks.otherSide[outBlock++ % blocks.otherSide.size()];
            out.timestamp = outFrames * kNsPerSecond / kEngineRate;
            mixer.push(Track::OtherSide, out);
            outFrames += kOtherSideFrames;
        }
        while ((micFrames + kMicrophoneFrames) * kEngineRate / kMicrophoneRate <= now) {
            AudioBlock& mic = blocks.microphone[micBlock++ % blocks.microphone.size()];
            mic.timestamp = micFrames * kNsPerSecond / kMicrophoneRate;
            mixer.push(Track::Microphone, mic);
            micFrames += kMicrophoneFrames;
        }
        if (now - kLagFrames >= mixer.position() + kReadFrames) {
            const QList<float> chunk = mixer.read(kReadFrames);
            sink = sink + chunk[kReadFrames / 2];
        }
    }
    return seconds(Clock::now() - start);
}

double compressorNs(const std::vector<float>& input)
{
    SpeechCompressor compressor;
    double acc = 0.0;
    const auto start = Clock::now();
    for (const float x : input) {
        acc += compressor.process(x);
    }
    const double elapsed = seconds(Clock::now() - start);
    sink = sink + acc;
    return elapsed * 1e9 / double(input.size());
}

// The arithmetic the compressor's curve needs at the least: the level in dB
// and the gain back from dB, on a smoothed level as the compressor sees it.
double floorNs(const std::vector<float>& input)
{
    double acc = 0.0;
    float envelope = 1e-3f;
    const auto start = Clock::now();
    for (const float x : input) {
        envelope = 0.999f * envelope + 0.001f * std::fabs(x) + 1e-7f;
        const double level = std::log10(double(envelope));
        acc += std::pow(10.0, 0.6 - level * 0.0333) * double(x);
    }
    const double elapsed = seconds(Clock::now() - start);
    sink = sink + acc;
    return elapsed * 1e9 / double(input.size());
}

} // namespace

int main()
{
    const std::vector<float> microphone = speechLike(size_t(kMicrophoneRate) * 30, 1);
    const std::vector<float> otherSide = speechLike(size_t(kEngineRate) * 30, 2);
    const std::vector<float> compressorInput = speechLike(kCompressorSamples, 3);
    CallBlocks blocks = cutBlocks(microphone, otherSide);

    double bestOn = 1e9;
    double bestOff = 1e9;
    double bestCompressor = 1e9;
    double bestFloor = 1e9;
    for (int r = 0; r < kRepetitions; ++r) {
        bestOn = std::min(bestOn, runCall(true, blocks));
        bestOff = std::min(bestOff, runCall(false, blocks));
        bestFloor = std::min(bestFloor, floorNs(compressorInput));
        bestCompressor = std::min(bestCompressor, compressorNs(compressorInput));
    }

    std::printf("Call of %.0f s: track 1 48 kHz mono x %d, track 0 44.1 kHz stereo x %d, "
                "read %d per tick (best of %d)\n",
                kCallSeconds, kOtherSideFrames, kMicrophoneFrames, kReadFrames, kRepetitions);
    std::printf("  mixer, compression on : %8.3f s  %8.0fx real time\n", bestOn,
                kCallSeconds / bestOn);
    std::printf("  mixer, compression off: %8.3f s  %8.0fx real time\n", bestOff,
                kCallSeconds / bestOff);
    std::printf("Compressor over %d samples\n", kCompressorSamples);
    std::printf("  SpeechCompressor::process: %6.2f ns/sample\n", bestCompressor);
    std::printf("  log10 + pow floor        : %6.2f ns/sample\n", bestFloor);
    std::printf("  ratio                    : %6.2f\n", bestCompressor / bestFloor);
    return 0;
}
