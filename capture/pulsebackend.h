#pragma once

#include "capture/capturebackend.h"
#include "capture/streamclock.h"

#include <QList>
#include <QMutex>
#include <QWaitCondition>

#include <cstdint>
#include <deque>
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
        // A stand-in the server keeps while it has no output (pipewire-pulse
        // always does): nothing the user hears, so never an output.
        bool dummy = false;
    };

    struct Source
    {
        quint32 index = 0;
        QString name;
        QString description;
        bool monitor = false;
        bool running = false;
        // When the server last described this source, the answer to a
        // stall check included.
        qint64 answeredNs = 0;
    };

    struct Input
    {
        quint32 index = 0;
        quint32 sink = 0;
        QString id;
        QString name;
        // Opened by a module of the server (a loopback, a remapped source)
        // rather than by an application.
        bool byModule = false;
    };

    static constexpr quint32 kWholeOutput = 0xFFFFFFFFu;

    PulseBackend();
    ~PulseBackend() override;

    Catalog catalog() override;
    bool start(const Selection& selection, const QString& target, QString& error) override;
    void stop() override;
    bool startInput(const QString& name, QString& error) override;
    void stopInput() override;
    void keepOutputsWarm(bool warm) override;
    void deliverPending() override;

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
        // The last data that arrived (or when it became ready), and when a
        // silence was questioned with a look-up of the source.
        qint64 lastDataNs = 0;
        qint64 stallCheckNs = 0;
        bool hadData = false;
        bool lastWhole = false;
        StreamClock clock{kEngineRate};
        // The last block with any sound in it, and a second stream on the
        // same source that tells, when ours has heard only digital silence
        // for a while, whether the source is silent or our stream is deaf.
        qint64 lastSoundNs = 0;
        bool heardSound = false;
        pa_stream* check = nullptr;
        qint64 checkStartedNs = 0;
        qint64 nextCheckNs = 0;
        qint64 disturbedUntilNs = 0;
        bool checkHeard = false;
        // A warm stream's blocks reach the consumer only while it is
        // `delivering`; until then the newest are held as the pre-roll of
        // the capture that takes it up.
        bool delivering = false;
        struct Held
        {
            AudioBlock block;
            quint64 run = 0;
            qint64 frame = 0;
        };
        std::deque<Held> held;
        qint64 heldFrames = 0;
        // A delivering stream's first blocks wait until its stamps have
        // settled and its queue is known; then they are handed over,
        // stamped anew, and everything after them at once.
        bool released = false;
        qint64 firstDataNs = 0;
        // What the server holds of this stream, waiting to be sent, beyond
        // what it sent us: a block arrives that much after its last sample
        // was captured, which its stamp, taken from arrivals, must undo. The
        // least of the last few readings, as the stamps' base is the least
        // delay seen; a new stream's first blocks wait for the first one.
        qint64 queueNs = 0;
        bool queueKnown = false;
        std::vector<qint64> queueReadings;
        qint64 nextQueueQueryNs = 0;
        qint64 firstHeldNs = 0;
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
    // The next tick at once: what a callback found is handled there,
    // outside libpulse's own dispatch.
    void loopTickNow();
    // Notes that the loop runs; a loop that did not for long stood still
    // itself, with this whole process, and a stream's pause in delivery
    // over that time is its own, not the server's.
    void loopNoteRunning(qint64 now);
    bool loopStoodStill(const Stream& stream) const;
    void loopRequestLists();
    void loopListDone();
    void loopPublish();
    void loopSync();
    void loopOpen(Track track, const QString& source, quint32 input);
    void loopClose(Stream& stream);
    void loopLost(Stream& stream, const QString& reason);
    void loopCheckStalls(qint64 now);
    void loopQueryDefaults(bool followUps);
    void loopProbeTick(qint64 now);
    void loopDropProbe();
    bool loopDefaultListed() const;
    QList<std::tuple<Track, QString, quint32>> loopWanted() const;
    QList<std::tuple<Track, QString, quint32>> loopWarm() const;
    void loopTakeUp(Stream& stream);
    void loopPostHeld(Stream& stream);
    // Hands over what a side's recorded streams still hold back while their
    // stamps settle and their queue is asked: the consumer is about to stop
    // or close.
    void loopReleaseHeld(Track track);
    bool loopMayRelease(const Stream& stream, qint64 now) const;
    void loopQueryQueues(qint64 now);
    static void queueCallback(pa_context* context, const pa_source_output_info* info, int eol,
                              void* self);
    bool loopSourceKnown(const QString& name) const;

    static void contextStateCallback(pa_context* context, void* self);
    static void inputContextStateCallback(pa_context* context, void* self);
    pa_context* contextFor(Track track) const;
    static bool contextReady(pa_context* context);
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
                        const pa_proplist* properties, bool byModule = false);
    static void serverCallback(pa_context* context, const pa_server_info* info, void* self);
    static void probeStateCallback(pa_context* context, void* self);
    static void probeServerCallback(pa_context* context, const pa_server_info* info, void* self);
    static void streamStateCallback(pa_stream* stream, void* self);
    static void streamSuspendedCallback(pa_stream* stream, void* self);
    static void readCallback(pa_stream* stream, size_t length, void* self);
    static void checkReadCallback(pa_stream* stream, size_t length, void* self);
    void loopCheckDeafness(Stream& stream, qint64 now);
    static void loopCloseCheck(Stream& stream);
    static void timerCallback(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                              void* self);

    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    // The microphone's streams have a connection of their own: under load,
    // pipewire-pulse held a microphone back for seconds at a time behind
    // the other side's stream of the same connection, where a stream of
    // another connection on the same source came whole. It lives and dies
    // with the main one.
    pa_context* inputContext = nullptr;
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
    // pipewire-pulse, which reports no queue for any stream, and where a
    // monitor that one of its modules reads is not kept flowing.
    bool pipewire = false;
    int listsPending = 0;
    qint64 connectStartedNs = 0;
    qint64 loopRanNs = 0;
    qint64 stillFromNs = 0;
    qint64 stillUntilNs = 0;
    qint64 reconnectNs = 0;
    qint64 reconnectDelayNs = 0;

    // A connection of its own, made for one look-up of the defaults:
    // pipewire-pulse may keep naming a stale default on a long-lived
    // connection while a new one names the current one.
    pa_context* probe = nullptr;
    qint64 probeStartedNs = 0;
    bool probeFinished = false;
    bool probeAgain = false;
    // The default as this connection and the fresh one last named it, and
    // whether this one's is known to lag behind.
    QString connectionSink;
    QString probeSink;
    bool connectionStale = false;
    // Further look-ups after outputs came or went, for a default that the
    // server's session manager settles a little later.
    std::vector<qint64> probeFollowUps;
    // Quick repeats while the default names no listed output.
    int unlistedRepeats = 0;
    // Since when the catalog waits for that answer before it is published
    // (0: it does not).
    qint64 publishHeldNs = 0;

    // What the consumer wants captured.
    bool otherWanted = false;
    SourceKind mode = SourceKind::SystemOutput;
    QString target;
    bool inputWanted = false;
    QString inputName;
    bool warmWanted = false;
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
