#pragma once

#include "capture/capturebackend.h"

#include <QList>
#include <QMutex>
#include <QWaitCondition>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

struct pa_context;
struct pa_threaded_mainloop;
struct pa_mainloop_api;
struct pa_sink_info;
struct pa_sink_input_info;
struct pa_source_output_info;
struct pa_proplist;
struct pa_source_info;
struct pa_server_info;
struct pa_stream;
struct pa_time_event;

namespace tb {

// Talks to a PulseAudio-compatible server through one libpulse connection
// that runs on a thread of its own. The server's state is kept current from
// its subscription events, so catalog() never asks the server; our record
// streams are watched there and reopened as soon as they break, and the
// connection is made again, for as long as it takes, when the server goes.
//
// Everything named "loop" below runs on libpulse's thread with its lock held;
// the public calls take that lock only to change what is wanted.
class PulseBackend final : public CaptureBackend
{
    Q_OBJECT

public:
    struct Sink
    {
        quint32 index = 0;
        QString name;
        QString description;
        QString monitor;
    };

    struct Source
    {
        quint32 index = 0;
        QString name;
        QString description;
        bool monitor = false;
    };

    struct Input
    {
        quint32 index = 0;
        quint32 sink = 0;
        QString id;
        QString name;
    };

    static constexpr quint32 kWholeOutput = 0xFFFFFFFFu;

    // Steady-clock time of a fragment's first frame: arrival time less the
    // fragment's own length and the stream latency, the latter capped at 0.5 s.
    static qint64 blockTimestamp(qint64 nowNs, qint64 frames, qint64 latencyUs);

    PulseBackend();
    ~PulseBackend() override;

    Catalog catalog() override;
    bool start(const Selection& selection, const QString& target, QString& error) override;
    void stop() override;
    bool startInput(const QString& name, QString& error) override;
    void stopInput() override;
    void deliverPending() override { deliver(); }

private:
    // One record stream we want open, identified by what it records.
    struct Stream
    {
        PulseBackend* owner = nullptr;
        pa_stream* handle = nullptr;
        Track track = Track::OtherSide;
        QString source;
        quint32 input = kWholeOutput;
        quint32 device = 0xFFFFFFFFu;
        qint64 openedNs = 0;
        bool ready = false;
        bool suspended = false;
        // The server's index of the stream, as the blocks' stream key.
        QString key;
    };

    // Why a stream that broke must be reported when it records again.
    struct Loss
    {
        QString reason;
        quint32 device = 0xFFFFFFFFu;
        qint64 retryNs = 0;
        qint64 delayNs = 0;
    };

    // What the loop thread hands to the consumer's thread.
    struct Notice
    {
        enum class Kind { Block, StreamChanged, Failed, CatalogChanged };
        Kind kind = Kind::Block;
        Track track = Track::OtherSide;
        quint64 generation = 0;
        AudioBlock block;
        QString text;
    };

    void deliver();
    void waitFirstAttempt();
    void loopFlush();
    void loopFirstAttemptDone();
    void post(Notice notice);

    void loopConnect();
    void loopDropConnection();
    void loopScheduleReconnect();
    void loopRequestLists();
    void loopListDone();
    void loopPublish();
    void loopSync();
    void loopOpen(Track track, const QString& source, quint32 input);
    void loopClose(Stream& stream);
    void loopLost(Stream& stream, const QString& reason);
    QList<std::tuple<Track, QString, quint32>> loopWanted() const;
    bool loopSourceKnown(const QString& name) const;

    static void contextStateCallback(pa_context* context, void* self);
    static void subscribeCallback(pa_context* context, int type, quint32 index, void* self);
    static void sinkCallback(pa_context* context, const pa_sink_info* info, int eol, void* self);
    static void sourceCallback(pa_context* context, const pa_source_info* info, int eol,
                               void* self);
    static void inputCallback(pa_context* context, const pa_sink_input_info* info, int eol,
                              void* self);
    static void outputCallback(pa_context* context, const pa_source_output_info* info, int eol,
                               void* self);
    // Files one application stream (playback or record) under its index,
    // unless it is one of ours.
    void loopStreamSeen(std::map<quint32, Input>& streamsOf, quint32 index, quint32 device,
                        const pa_proplist* properties);
    static void serverCallback(pa_context* context, const pa_server_info* info, void* self);
    static void streamStateCallback(pa_stream* stream, void* self);
    static void streamSuspendedCallback(pa_stream* stream, void* self);
    static void readCallback(pa_stream* stream, size_t length, void* self);
    static void timerCallback(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                              void* self);

    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    pa_time_event* timer = nullptr;
    bool shuttingDown = false;

    // The server's state, valid while `ready`.
    std::map<quint32, Sink> sinks;
    std::map<quint32, Source> sources;
    std::map<quint32, Input> inputs;
    // Other applications' record streams, in the same shape (`sink` holds
    // the source they record).
    std::map<quint32, Input> outputs;
    QString defaultSink;
    QString defaultSource;
    bool ready = false;
    int listsPending = 0;
    qint64 connectStartedNs = 0;
    qint64 reconnectNs = 0;
    qint64 reconnectDelayNs = 0;

    // What the consumer wants captured.
    bool otherWanted = false;
    SourceKind mode = SourceKind::SystemOutput;
    QString target;
    bool inputWanted = false;
    QString inputName;
    // Bumped at every start and stop of a side, so that notices already on
    // their way from an earlier capture are dropped.
    quint64 generations[2] = {0, 0};

    std::vector<std::unique_ptr<Stream>> streams;
    std::map<std::tuple<Track, QString, quint32>, Loss> losses;

    QMutex catalogMutex;
    Catalog snapshot;
    // The very first connection attempt is waited for (it takes milliseconds
    // unless the server hangs, and then at most the set-up limit), so that a
    // new backend's first answer is not "unreachable" only for being new.
    QWaitCondition firstAttempt;
    bool firstAttemptDone = false;

    QMutex noticeMutex;
    std::vector<Notice> notices;
    bool deliveryPosted = false;
    qint64 lastWakeNs = 0;
};

} // namespace tb
