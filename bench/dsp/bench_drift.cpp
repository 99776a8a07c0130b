// Seams per hour of a stream whose device clock runs off the steady clock:
// one hour of a pure tone from a device 300 ppm slow to 300 ppm fast, its
// block stamps jittering by ±3 ms, placed by the recorder's mixer and read
// 250 ms behind as the recorder reads it. A seam is a sample off the tone by
// more than -40 dB of its level (a gap, a doubled stretch, a click); the
// offset is how far the tone is from where its true time puts it. The peer
// is what a recorder that writes each stream's samples one after another
// does (two parec streams through ffmpeg's amix): it never has a seam, and
// the stream slides away from the other side by the clock's error, which
// its sample count tells exactly. Several
// runs per case with different jitter, the two placements taking turns.

#include "tests/dsp/driftsimulation.h"
#include "tests/support/spread.h"

#include <QtGlobal>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace tb;
using namespace tb::test;
using namespace tb::test::drift;

namespace {

constexpr double kHourSeconds = 3600.0;
constexpr double kJitterMs = 3.0;
constexpr int kDefaultRuns = 3;
constexpr double kGoalSeams = 0.0;
constexpr double kGoalOffsetMs = 2.0;
constexpr double kCases[] = {-300.0, -100.0, 50.0, 300.0};

struct Figures
{
    std::vector<double> seams;
    std::vector<double> worstMs;
    std::vector<double> endMs;
};

void record(Figures& figures, const Outcome& outcome)
{
    figures.seams.push_back(double(outcome.seams));
    figures.worstMs.push_back(outcome.worstMs);
    figures.endMs.push_back(std::fabs(outcome.lastMs));
}

void print(const char* name, const Figures& figures)
{
    const Spread seams = spread(figures.seams);
    const Spread worst = spread(figures.worstMs);
    const Spread end = spread(figures.endMs);
    std::printf("    %-34s seams/hour %.0f / %.0f / %.0f, worst offset %.2f / %.2f / %.2f ms, "
                "after the hour %.2f / %.2f / %.2f ms\n",
                name, seams.min, seams.median, seams.max, worst.min, worst.median, worst.max,
                end.min, end.median, end.max);
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRuns;
    std::printf("One hour of a 1 kHz tone per run, stamps jittering by ±%.0f ms, %d runs per "
                "case (min / median / max):\n",
                kJitterMs, runs);
    bool met = true;
    for (const double ppm : kCases) {
        Figures ours;
        Figures peer;
        for (int run = 0; run < runs; ++run) {
            const ToneStream stream{kEngineRate, 1, 480, ppm, kJitterMs, -1.0, 0.0, kHourSeconds};
            const quint32 seed = quint32(run * 1000 + int(ppm) + 5000);
            for (const Placement placement : {Placement::Mixer, Placement::SampleCount})
                record(placement == Placement::Mixer ? ours : peer,
                       simulate(stream, placement, seed));
        }
        std::printf("  device %+.0f ppm:\n", ppm);
        print("Tembrel", ours);
        print("peer: samples one after another", peer);
        met = met && spread(ours.seams).max <= kGoalSeams &&
              spread(ours.worstMs).max <= kGoalOffsetMs;
    }
    std::printf("  goal: %.0f seams per hour, offset <= %.0f ms throughout: %s\n", kGoalSeams,
                kGoalOffsetMs, met ? "MET" : "MISSED");
    return 0;
}
