#pragma once

#include "core/audioblock.h"
#include "core/engine.h"
#include "recorder/driftfollower.h"
#include "recorder/echocanceller.h"
#include "recorder/speechcompressor.h"

#include <QHash>
#include <QList>
#include <QString>

#include <array>
#include <memory>
#include <vector>

struct soxr;

namespace tb {

// Puts the microphone and the other side onto one 48 kHz
// mono timeline counted from the steady-clock time given to reset(). Blocks
// are placed by their time stamps; the owner reads the timeline in order, a
// little behind real time. Not thread-safe: every call comes from one thread.
class TimelineMixer
{
public:
    TimelineMixer();
    ~TimelineMixer();

    TimelineMixer(const TimelineMixer&) = delete;
    TimelineMixer& operator=(const TimelineMixer&) = delete;

    void reset(qint64 origin);
    // Throws std::runtime_error with a user-visible message when resampling
    // cannot be set up or fails.
    void push(Track track, const AudioBlock& block);
    QList<float> read(int frames);
    // The same mix, and both sides of the same frames as they arrived, before
    // the compressor and the limiter: interleaved, the microphone first.
    QList<float> read(int frames, QList<float>& sides);
    float level(Track track) const;
    void setCompressionEnabled(bool enabled);
    // The microphone cleaned of the speakers' echo and of noise before it is
    // mixed; the sides read beside the mix keep it raw. False, with the
    // reason, when that cannot be set up: the microphone then stays raw.
    // Set before the first read of a stretch.
    bool setEchoProcessing(bool cancelEcho, bool suppressNoise, QString& error);

    // The next frame to be read; every frame before it has been read.
    qint64 position() const { return readPosition; }
    // The frame after the last one taken out of the ring: a block for a
    // frame before it comes too late.
    qint64 taken() const { return takenUntil; }
    // How far beyond the frames read a read may take the tracks' frames out
    // of the ring: reading up to placedUntil() less this never takes a frame
    // before its stream has placed it.
    qint64 lookahead() const
    {
        return canceller.active() ? EchoCanceller::kFrameFrames + EchoCanceller::kLatencyFrames : 0;
    }
    // The frame after the furthest one any stream of the track has placed
    // (0 before the first): reading up to it never overtakes that stream.
    qint64 placedUntil(Track track) const;
    // Frames of the track that came after their place had been read and were
    // dropped, counted since reset().
    qint64 lateFrames(Track track) const;

private:
    struct Lane
    {
        struct Converter
        {
            Converter() = default;
            ~Converter();
            Converter(const Converter&) = delete;
            Converter& operator=(const Converter&) = delete;

            soxr* resampler = nullptr;
            int inputRate = 0;
            qint64 nextFrame = -1;
            // Frames of the stream delivered in a row off their place on one
            // side, and which side.
            qint64 strayFrames = 0;
            int straySign = 0;
            // The side it is being glided towards, while it is.
            int catchUpSign = 0;
            // How far its stamps have lately wandered about their mean.
            double wanderFrames = 0.0;
            // The stream's clock against the steady clock: its placement
            // error, smoothed, and the error's integral, which settles at
            // the device's drift.
            DriftFollower follower;
            double smoothedError = 0.0;
            double integral = 0.0;
        };

        Lane();

        std::vector<float> samples;
        std::vector<qint64> slotFrames;
        QHash<QString, std::shared_ptr<Converter>> converters;
        float level = 0.0f;
        qint64 placedUntil = 0;
        qint64 lateFrames = 0;
        SpeechCompressor compressor;
    };

    Lane& lane(Track track);
    QList<float> readInto(int frames, float* sides);
    // The canceller's frames start anew at the next read.
    void restage();
    // Takes the next frames of both tracks out of the ring.
    void take(float* microphone, float* otherSide, int frames);
    float mixFrame(float microphone, float otherSide);

    std::array<std::unique_ptr<Lane>, 2> lanes;
    qint64 origin = 0;
    qint64 readPosition = 0;
    // Frames taken out of the ring: up to one canceller's frame and its
    // latency ahead of those read while the microphone is cleaned, as it is
    // cleaned a whole frame at a time. Nothing may be placed before it any
    // more.
    qint64 takenUntil = 0;
    EchoCanceller canceller;
    qint64 stagedFrom = 0;
    std::vector<float> stagedMicrophone;
    std::vector<float> stagedRaw;
    std::vector<float> stagedOtherSide;
    bool compressionEnabled = false;
    double limiterGain = 1.0;
};

} // namespace tb
