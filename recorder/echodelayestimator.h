#pragma once

#include <QtGlobal>

#include <vector>

namespace tb {

// Finds how long after the other side's audio its echo reaches the
// microphone, on one timeline: the cross-correlation of both, brought down
// to a rate where speech still correlates and a second of it is cheap to
// search, smoothed over several windows so that a pause or both sides
// talking at once do not throw it. Plain C++ on buffers; not thread-safe.
class EchoDelayEstimator
{
public:
    EchoDelayEstimator();

    void reset();
    // While an echo is being followed closely elsewhere, looking for it
    // every two seconds is enough: it is only looked for elsewhere once it
    // has been lost for two seconds, and then at once.
    void setRelaxed(bool enough) { relaxed = enough; }
    // One stretch of both sides, of the same timeline frames, at the
    // engine's rate; any length.
    void add(const float* microphone, const float* otherSide, int frames);

    // Engine frames from the other side's audio to its echo, once one has
    // been found; -1 before.
    qint64 delayFrames() const { return delay; }

    static constexpr int kDecimation = 24; // 2 kHz
    static constexpr int kMaxDelayMs = 500;

private:
    void estimate();

    std::vector<float> microphoneHistory;
    std::vector<float> otherSideHistory;
    std::vector<double> smoothed;
    std::vector<double> farPrefix;
    std::vector<float> scratchMicrophone;
    std::vector<float> scratchOtherSide;
    qint64 written = 0;
    int sinceEstimate = 0;
    double microphoneSum = 0.0;
    double otherSideSum = 0.0;
    int summed = 0;
    float previousMicrophone = 0.0f;
    float previousOtherSide = 0.0f;
    qint64 delay = -1;
    bool anyEstimate = false;
    bool relaxed = false;
};

} // namespace tb
