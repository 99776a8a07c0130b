#include "capture/pulsebackend.h"

#include "core/steadyclock.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutexLocker>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

namespace tb {

namespace {

constexpr auto kClientName = "Tembrel";
constexpr auto kClientId = "org.tembrel.desktop";
constexpr auto kNullText = "(null)";
constexpr auto kOtherStreamName = QT_TRANSLATE_NOOP("tb::PulseBackend", "Созвон");
constexpr auto kInputStreamName = QT_TRANSLATE_NOOP("tb::PulseBackend", "Микрофон");
constexpr uint32_t kFragmentBytes = 1920; // 480 frames, 10 ms
constexpr int kSampleRate = kEngineRate;

// The housekeeping tick of the loop thread: reconnection, retries, set-up
// limits. Short enough that a broken stream is back well within 200 ms.
constexpr pa_usec_t kTickUs = 50000;
// How long the server may take to accept a connection or ready a stream.
constexpr qint64 kSetupLimitNs = 1'500'000'000;
constexpr qint64 kFirstReconnectNs = 100'000'000;
constexpr qint64 kLastReconnectNs = 2'000'000'000;
constexpr qint64 kFirstRetryNs = 50'000'000;
constexpr qint64 kLastRetryNs = 1'000'000'000;
constexpr qint64 kBatchNs = 20'000'000;
// What a warm stream holds for the capture that takes it up: the blocks
// still on their way when a recording starts or moves to its output.
constexpr qint64 kPreRollNs = 100'000'000;
// How often the server is asked what it holds of each of our streams, how
// many answers count, and how long a new stream's blocks wait for the first.
// A new stream's first few answers come quickly (one per tick): the very
// first, taken with its first block, may find the queue still settling.
constexpr qint64 kQueueQueryNs = 1'000'000'000;
constexpr size_t kQueueReadings = 5;
constexpr size_t kFirstQueueReadings = 3;
constexpr qint64 kQueueWaitNs = 300'000'000;
// A new stream's first arrival may come tens of milliseconds after its audio
// (pipewire-pulse hands a new stream its first cycles in one burst): its
// stamps settle, within 1-2 ms, over about this long of arrivals, which its
// first blocks wait for. A stream placed by its first, loose stamps was
// later found 10-30 ms off, and only slowly pulled back.
constexpr qint64 kSettleNs = 150'000'000;
// A ready stream on a running source that has delivered nothing for this
// long is questioned: the server is asked about the source, and when it
// answers (so it is not merely stalled) and still nothing comes within the
// grace, the stream is reopened. pipewire-pulse leaves such streams behind
// after a source was suspended and resumed, or the server was stopped.
// A new stream's first data may take a couple of seconds on a fresh null
// sink, so it is given longer. Streams of one application's playback are not
// watched: they are silent, by right, while that playback is paused.
constexpr qint64 kStallNs = 1'000'000'000;
// Data that keeps coming with no pause longer than this, and no hole, has
// lost nothing on the way: a server drops a record stream's audio only when
// it was not read for far longer.
constexpr qint64 kUnbrokenGapNs = 200'000'000;
// The loop runs at least at every tick; this much longer without a run, it
// stood still.
constexpr qint64 kLoopStillNs = 150'000'000;
constexpr qint64 kFirstDataStallNs = 4'000'000'000;
constexpr qint64 kStallGraceNs = 300'000'000;
// A stream that heard sound and then only exact zeros for this long is
// checked against a second stream on the same source for up to
// kCheckLengthNs; while the source stays silent, again every
// kCheckIntervalNs. pipewire-pulse keeps feeding zeros to a record stream
// whose source was suspended and resumed, while a new stream hears it.
constexpr qint64 kSilentCheckNs = 1'500'000'000;
constexpr qint64 kCheckLengthNs = 1'000'000'000;
constexpr qint64 kCheckIntervalNs = 2'000'000'000;
// For a while after something happened to a stream or its source (a
// resume, data again after a stall), checks follow each other quickly.
constexpr qint64 kDisturbedNs = 5'000'000'000;
constexpr qint64 kDisturbedIntervalNs = 300'000'000;
// Look-ups of the default on fresh connections after outputs came or went.
constexpr qint64 kDefaultFollowUpsNs[] = {250'000'000, 1'000'000'000, 3'000'000'000};
// While the default names no listed output, it is asked again at every tick
// for up to two seconds.
constexpr int kUnlistedRepeats = 40;
// What pipewire-pulse has in its server name.
constexpr auto kPipeWireName = "PipeWire";
// The stand-in output of a server without outputs.
constexpr auto kDummySink = "auto_null";
// Asks pipewire-pulse to downmix a stereo monitor to mono at PulseAudio's
// level, (L+R)/2, instead of (L+R)·0.707 clamped at full scale.
constexpr auto kNormalizeProperty = "channelmix.normalize";

constexpr auto kNoServer =
    QT_TRANSLATE_NOOP("tb::PulseBackend", "Нет связи с аудиосервером — ожидаем подключения");
constexpr auto kOpenOutputFailed =
    QT_TRANSLATE_NOOP("tb::PulseBackend", "Не удалось открыть выходное аудиоустройство");
constexpr auto kNoApplicationStreams =
    QT_TRANSLATE_NOOP("tb::PulseBackend", "У приложения пока нет аудиопотоков");
constexpr auto kOpenInputFailed =
    QT_TRANSLATE_NOOP("tb::PulseBackend", "Не удалось открыть микрофон");
constexpr auto kStreamEnded = QT_TRANSLATE_NOOP("tb::PulseBackend", "сервер закрыл поток записи");
constexpr auto kDeviceGone = QT_TRANSLATE_NOOP("tb::PulseBackend", "устройство отключилось");
constexpr auto kDeviceRecreated =
    QT_TRANSLATE_NOOP("tb::PulseBackend", "устройство подключено заново");
constexpr auto kSuspended =
    QT_TRANSLATE_NOOP("tb::PulseBackend", "источник приостановлен сервером");
constexpr auto kResumed = QT_TRANSLATE_NOOP("tb::PulseBackend", "источник снова передаёт звук");
constexpr auto kStalled =
    QT_TRANSLATE_NOOP("tb::PulseBackend", "поток записи перестал передавать звук");

QString fromUtf8(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

// Runs on the sound server's thread too: translating only reads the
// translators that start-up installed.
QString translated(const char* text)
{
    return QCoreApplication::translate("tb::PulseBackend", text);
}

QString proplistText(const pa_proplist* list, const char* key)
{
    if (!list)
        return {};
    return fromUtf8(pa_proplist_gets(list, key));
}

QString describe(const char* description, const pa_proplist* properties, const QString& name)
{
    QString text = description ? fromUtf8(description) : name;
    if (text.isEmpty() || text == QLatin1String(kNullText)) {
        text = proplistText(properties, PA_PROP_DEVICE_DESCRIPTION);
        if (text.isEmpty() || text == QLatin1String(kNullText))
            text = name;
    }
    return text;
}

int trackIndex(Track track)
{
    return static_cast<int>(track);
}

void unrefOperation(pa_operation* operation)
{
    if (operation)
        pa_operation_unref(operation);
}

} // namespace

std::unique_ptr<CaptureBackend> makeCaptureBackend()
{
    return std::make_unique<PulseBackend>();
}

PulseBackend::PulseBackend()
{
    mainloop = pa_threaded_mainloop_new();
    if (!mainloop)
        return;
    pa_threaded_mainloop_set_name(mainloop, "tembrel-pulse");
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop);
    pa_threaded_mainloop_lock(mainloop);
    timeval when{};
    pa_gettimeofday(&when);
    timer = api->time_new(api, &when, &PulseBackend::timerCallback, this);
    pa_threaded_mainloop_unlock(mainloop);
    if (pa_threaded_mainloop_start(mainloop) < 0) {
        pa_threaded_mainloop_free(mainloop);
        mainloop = nullptr;
        timer = nullptr;
    }
}

PulseBackend::~PulseBackend()
{
    if (!mainloop)
        return;
    pa_threaded_mainloop_lock(mainloop);
    shuttingDown = true;
    otherWanted = false;
    inputWanted = false;
    loopDropConnection();
    if (timer) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop);
        api->time_free(timer);
        timer = nullptr;
    }
    pa_threaded_mainloop_unlock(mainloop);
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
}

void PulseBackend::waitFirstAttempt()
{
    QMutexLocker lock(&catalogMutex);
    if (!mainloop)
        return;
    // Bounded by the loop's own set-up limit; the margin only covers its tick.
    constexpr unsigned long kMarginMs = 200;
    if (!firstAttemptDone)
        firstAttempt.wait(&catalogMutex,
                          static_cast<unsigned long>(kSetupLimitNs / kNsPerMs) + kMarginMs);
}

void PulseBackend::loopFirstAttemptDone()
{
    const QMutexLocker lock(&catalogMutex);
    firstAttemptDone = true;
    firstAttempt.wakeAll();
}

Catalog PulseBackend::catalog()
{
    waitFirstAttempt();
    const QMutexLocker lock(&catalogMutex);
    return snapshot;
}

bool PulseBackend::start(const Selection& selection, const QString& targetId, QString& error)
{
    waitFirstAttempt();
    if (!mainloop) {
        error = translated(kNoServer);
        return false;
    }
    pa_threaded_mainloop_lock(mainloop);
    otherWanted = false;
    ++generations[trackIndex(Track::OtherSide)];
    // The previous capture ends first, and with it the memory of its losses.
    loopSync();
    bool known = false;
    if (selection.kind == SourceKind::Application) {
        // pipewire-pulse lists a new playback stream before it is placed on
        // an output; it is recorded as soon as it is.
        for (const auto& [index, entry] : std::as_const(inputs)) {
            Q_UNUSED(index);
            known = known || (entry.id == targetId &&
                              (entry.sink == PA_INVALID_INDEX || sinks.count(entry.sink) > 0));
        }
    } else {
        for (const auto& [index, entry] : std::as_const(sinks)) {
            Q_UNUSED(index);
            known = known || entry.name == targetId;
        }
    }
    if (!ready)
        error = translated(kNoServer);
    else if (!known)
        error = translated(selection.kind == SourceKind::Application ? kNoApplicationStreams
                                                                     : kOpenOutputFailed);
    else {
        otherWanted = true;
        mode = selection.kind;
        target = targetId;
    }
    loopSync();
    pa_threaded_mainloop_unlock(mainloop);
    return otherWanted;
}

void PulseBackend::deliverPending()
{
    if (mainloop) {
        pa_threaded_mainloop_lock(mainloop);
        loopReleaseHeld(Track::OtherSide);
        loopReleaseHeld(Track::Microphone);
        pa_threaded_mainloop_unlock(mainloop);
    }
    deliver();
}

void PulseBackend::stop()
{
    if (!mainloop)
        return;
    pa_threaded_mainloop_lock(mainloop);
    loopReleaseHeld(Track::OtherSide);
    otherWanted = false;
    ++generations[trackIndex(Track::OtherSide)];
    loopSync();
    pa_threaded_mainloop_unlock(mainloop);
}

bool PulseBackend::startInput(const QString& name, QString& error)
{
    waitFirstAttempt();
    if (!mainloop) {
        error = translated(kNoServer);
        return false;
    }
    pa_threaded_mainloop_lock(mainloop);
    inputWanted = false;
    ++generations[trackIndex(Track::Microphone)];
    loopSync();
    if (!ready)
        error = translated(kNoServer);
    else if (!loopSourceKnown(name))
        error = translated(kOpenInputFailed);
    else {
        inputWanted = true;
        inputName = name;
    }
    loopSync();
    pa_threaded_mainloop_unlock(mainloop);
    return inputWanted;
}

void PulseBackend::stopInput()
{
    if (!mainloop)
        return;
    pa_threaded_mainloop_lock(mainloop);
    loopReleaseHeld(Track::Microphone);
    inputWanted = false;
    ++generations[trackIndex(Track::Microphone)];
    loopSync();
    pa_threaded_mainloop_unlock(mainloop);
}

void PulseBackend::keepOutputsWarm(bool warm)
{
    if (!mainloop)
        return;
    pa_threaded_mainloop_lock(mainloop);
    warmWanted = warm;
    loopSync();
    pa_threaded_mainloop_unlock(mainloop);
}

void PulseBackend::post(Notice notice)
{
    // Blocks are handed over in batches of about one worker tick: the
    // consumer places them by their time stamps, so waking it for every
    // 10 ms fragment of every stream would only cost.
    const bool urgent = notice.kind != Notice::Kind::Block;
    const qint64 now = steadyNowNs();
    bool wake = false;
    {
        const QMutexLocker lock(&noticeMutex);
        notices.push_back(std::move(notice));
        wake = !deliveryPosted && (urgent || now - lastWakeNs >= kBatchNs);
        if (wake) {
            deliveryPosted = true;
            lastWakeNs = now;
        }
    }
    if (wake)
        QMetaObject::invokeMethod(this, &PulseBackend::deliver, Qt::QueuedConnection);
}

void PulseBackend::loopFlush()
{
    bool wake = false;
    {
        const QMutexLocker lock(&noticeMutex);
        wake = !deliveryPosted && !notices.empty();
        if (wake) {
            deliveryPosted = true;
            lastWakeNs = steadyNowNs();
        }
    }
    if (wake)
        QMetaObject::invokeMethod(this, &PulseBackend::deliver, Qt::QueuedConnection);
}

void PulseBackend::deliver()
{
    std::vector<Notice> batch;
    {
        const QMutexLocker lock(&noticeMutex);
        batch.swap(notices);
        deliveryPosted = false;
    }
    bool catalogNews = false;
    for (const Notice& notice : batch) {
        switch (notice.kind) {
        case Notice::Kind::Block:
            if (notice.generation != generations[trackIndex(notice.track)])
                break;
            if (notice.track == Track::Microphone)
                emit inputBlock(notice.block);
            else
                emit block(notice.block);
            break;
        case Notice::Kind::StreamChanged:
            if (notice.generation == generations[trackIndex(notice.track)])
                emit streamChanged(notice.track, notice.text);
            break;
        case Notice::Kind::Failed:
            emit failed(notice.text);
            break;
        case Notice::Kind::CatalogChanged:
            catalogNews = true;
            break;
        }
    }
    if (catalogNews)
        emit catalogChanged();
}

// --- The loop thread -------------------------------------------------------

void PulseBackend::timerCallback(pa_mainloop_api* api, pa_time_event* event, const timeval*,
                                 void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    if (backend->shuttingDown)
        return;
    const qint64 now = steadyNowNs();
    backend->loopNoteRunning(now);

    if (backend->context) {
        const auto brokenState = [](pa_context* c) {
            const pa_context_state_t state = c ? pa_context_get_state(c) : PA_CONTEXT_FAILED;
            return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
        };
        const bool broken = brokenState(backend->context) || brokenState(backend->inputContext);
        // A server that accepts the socket but never answers (stopped, hung)
        // gets a fresh attempt rather than an endless wait.
        const bool stuck = (!backend->ready || !contextReady(backend->inputContext)) &&
                           now - backend->connectStartedNs > kSetupLimitNs;
        if (broken || stuck) {
            backend->loopDropConnection();
            backend->loopScheduleReconnect();
        }
    }
    if (!backend->context && now >= backend->reconnectNs)
        backend->loopConnect();

    if (backend->ready) {
        for (const auto& stream : backend->streams) {
            if (!stream->handle)
                continue;
            const pa_stream_state_t state = pa_stream_get_state(stream->handle);
            if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
                const bool known = backend->loopSourceKnown(stream->source);
                backend->loopLost(*stream, stream->ready
                                               ? translated(known ? kStreamEnded : kDeviceGone)
                                               : QString());
            } else if (state != PA_STREAM_READY && now - stream->openedNs > kSetupLimitNs) {
                backend->loopLost(*stream, QString());
            }
        }
        backend->loopCheckStalls(now);
        backend->loopQueryQueues(now);
        backend->loopSync();
    }
    backend->loopProbeTick(now);

    // Whatever a stream delivered last is not left waiting for the next one.
    backend->loopFlush();

    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, kTickUs);
    api->time_restart(event, &when);
}

void PulseBackend::loopNoteRunning(qint64 now)
{
    if (loopRanNs != 0 && now - loopRanNs > kLoopStillNs) {
        stillFromNs = loopRanNs;
        stillUntilNs = now;
    }
    loopRanNs = now;
}

bool PulseBackend::loopStoodStill(const Stream& stream) const
{
    // The stream's last data came before the loop stopped, or just before
    // it, and this is its first since: the server kept what it captured
    // meanwhile, and hands it over now, so nothing is lost in between.
    return stream.lastDataNs < stillUntilNs && stream.lastDataNs + kUnbrokenGapNs >= stillFromNs;
}

void PulseBackend::loopTickNow()
{
    timeval when{};
    pa_gettimeofday(&when);
    pa_threaded_mainloop_get_api(mainloop)->time_restart(timer, &when);
}

void PulseBackend::loopScheduleReconnect()
{
    reconnectDelayNs = reconnectDelayNs == 0 ? kFirstReconnectNs
                                             : std::min(reconnectDelayNs * 2, kLastReconnectNs);
    reconnectNs = steadyNowNs() + reconnectDelayNs;
}

void PulseBackend::loopConnect()
{
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kClientName);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, kClientId);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop);
    context = pa_context_new_with_proplist(api, kClientName, props);
    inputContext = pa_context_new_with_proplist(api, kClientName, props);
    pa_proplist_free(props);
    connectStartedNs = steadyNowNs();
    if (!context || !inputContext) {
        loopDropConnection();
        loopScheduleReconnect();
        return;
    }
    pa_context_set_state_callback(context, &PulseBackend::contextStateCallback, this);
    pa_context_set_state_callback(inputContext, &PulseBackend::inputContextStateCallback, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_context_connect(inputContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        loopDropConnection();
        loopScheduleReconnect();
    }
}

pa_context* PulseBackend::contextFor(Track track) const
{
    return track == Track::Microphone ? inputContext : context;
}

bool PulseBackend::contextReady(pa_context* context)
{
    return context && pa_context_get_state(context) == PA_CONTEXT_READY;
}

void PulseBackend::loopDropConnection()
{
    loopDropProbe();
    publishHeldNs = 0;
    probeAgain = false;
    probeFollowUps.clear();
    connectionSink.clear();
    probeSink.clear();
    connectionStale = false;
    for (const auto& stream : streams)
        loopClose(*stream);
    streams.clear();
    losses.clear();
    if (context) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }
    if (inputContext) {
        pa_context_set_state_callback(inputContext, nullptr, nullptr);
        pa_context_disconnect(inputContext);
        pa_context_unref(inputContext);
        inputContext = nullptr;
    }
    const bool wasReady = ready;
    ready = false;
    listsPending = 0;
    sinks.clear();
    sources.clear();
    inputs.clear();
    outputs.clear();
    defaultSink.clear();
    defaultSource.clear();
    if (wasReady)
        loopPublish();
    loopFirstAttemptDone();
    if (otherWanted || inputWanted) {
        otherWanted = false;
        inputWanted = false;
        Notice notice;
        notice.kind = Notice::Kind::Failed;
        notice.text = translated(kNoServer);
        post(std::move(notice));
    }
}

void PulseBackend::contextStateCallback(pa_context* context, void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        backend->loopRequestLists();
    } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        // Dropped from the tick, outside libpulse's own dispatch of this
        // context; made to come at once.
        backend->loopTickNow();
    }
}

void PulseBackend::inputContextStateCallback(pa_context* context, void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        // The microphone waited only for this connection.
        if (backend->ready)
            backend->loopSync();
    } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        backend->loopTickNow();
    }
}

void PulseBackend::loopRequestLists()
{
    pa_context_set_subscribe_callback(
        context,
        [](pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* self) {
            subscribeCallback(c, static_cast<int>(type), index, self);
        },
        this);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
        PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SERVER);
    unrefOperation(pa_context_subscribe(context, mask, nullptr, nullptr));

    // Each list ends with one end-of-list call; the server info has none.
    listsPending = 5;
    unrefOperation(pa_context_get_sink_info_list(context, &PulseBackend::sinkCallback, this));
    unrefOperation(pa_context_get_source_info_list(context, &PulseBackend::sourceCallback, this));
    unrefOperation(
        pa_context_get_sink_input_info_list(context, &PulseBackend::inputCallback, this));
    unrefOperation(
        pa_context_get_source_output_info_list(context, &PulseBackend::outputCallback, this));
    unrefOperation(pa_context_get_server_info(context, &PulseBackend::serverCallback, this));
}

void PulseBackend::loopListDone()
{
    if (ready || listsPending <= 0)
        return;
    if (--listsPending > 0)
        return;
    ready = true;
    reconnectDelayNs = 0;
    loopPublish();
    loopFirstAttemptDone();
    loopSync();
    if (!loopDefaultListed())
        loopQueryDefaults(false);
}

void PulseBackend::subscribeCallback(pa_context* context, int type, quint32 index, void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const int kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    const bool removed = kind == PA_SUBSCRIPTION_EVENT_REMOVE;
    switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK:
        if (removed) {
            const auto sink = backend->sinks.find(index);
            // The default output went: which one follows is told once the
            // server says so, rather than "no output" in between.
            if (backend->ready && sink != backend->sinks.end() &&
                sink->second.name == backend->defaultSink && !backend->publishHeldNs) {
                backend->publishHeldNs = steadyNowNs();
            }
            if (sink != backend->sinks.end())
                backend->sinks.erase(sink);
        } else
            unrefOperation(pa_context_get_sink_info_by_index(context, index,
                                                             &PulseBackend::sinkCallback, self));
        // Which output is the default now is asked afresh, not taken from
        // what this connection says.
        if (backend->ready && (removed || kind == PA_SUBSCRIPTION_EVENT_NEW))
            backend->loopQueryDefaults(true);
        break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (removed)
            backend->sources.erase(index);
        else
            unrefOperation(pa_context_get_source_info_by_index(
                context, index, &PulseBackend::sourceCallback, self));
        break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        if (removed)
            backend->inputs.erase(index);
        else
            unrefOperation(
                pa_context_get_sink_input_info(context, index, &PulseBackend::inputCallback, self));
        break;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        // One of our own streams changed on the server (pipewire-pulse tells
        // so when the source under it resumes): its silence is checked anew.
        for (const auto& stream : backend->streams) {
            if (stream->handle && !removed && pa_stream_get_index(stream->handle) == index) {
                stream->nextCheckNs = 0;
                stream->disturbedUntilNs = steadyNowNs() + kDisturbedNs;
            }
        }
        if (removed)
            backend->outputs.erase(index);
        else
            unrefOperation(pa_context_get_source_output_info(context, index,
                                                             &PulseBackend::outputCallback, self));
        break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
        // A default switched by the user is looked up again a little later
        // as well: a fresh connection asked at once may still name the one
        // before, and its answer would then hold until the next change (on
        // pipewire-pulse a switch once went unnoticed for 10 s).
        if (backend->ready)
            backend->loopQueryDefaults(true);
        else
            unrefOperation(
                pa_context_get_server_info(context, &PulseBackend::serverCallback, self));
        break;
    default:
        return;
    }
    if (removed && backend->ready && !backend->publishHeldNs) {
        backend->loopPublish();
        backend->loopSync();
    }
}

void PulseBackend::sinkCallback(pa_context*, const pa_sink_info* info, int eol, void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    if (eol) {
        // The end of the first listing; single look-ups end here too.
        backend->loopListDone();
        return;
    }
    if (!info)
        return;
    const QString name = fromUtf8(info->name);
    backend->sinks[info->index] =
        Sink{info->index, name, describe(info->description, info->proplist, name),
             fromUtf8(info->monitor_source_name), name == QLatin1String(kDummySink)};
    if (backend->ready) {
        backend->loopPublish();
        backend->loopSync();
    }
}

void PulseBackend::sourceCallback(pa_context*, const pa_source_info* info, int eol, void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    if (eol) {
        backend->loopListDone();
        return;
    }
    if (!info)
        return;
    const QString name = fromUtf8(info->name);
    backend->sources[info->index] = Source{info->index,
                                           name,
                                           describe(info->description, info->proplist, name),
                                           info->monitor_of_sink != PA_INVALID_INDEX,
                                           info->state == PA_SOURCE_RUNNING,
                                           steadyNowNs()};
    // A source that changed (resumed, for one) is worth a fresh check of our
    // silent streams on it once the running one, if any, is over.
    for (const auto& stream : backend->streams) {
        if (stream->source == name) {
            stream->nextCheckNs = 0;
            stream->disturbedUntilNs = steadyNowNs() + kDisturbedNs;
        }
    }
    if (backend->ready) {
        backend->loopPublish();
        backend->loopSync();
    }
}

void PulseBackend::inputCallback(pa_context*, const pa_sink_input_info* info, int eol, void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    if (eol) {
        backend->loopListDone();
        return;
    }
    if (!info)
        return;
    backend->loopStreamSeen(backend->inputs, info->index, info->sink, info->proplist);
}

void PulseBackend::outputCallback(pa_context*, const pa_source_output_info* info, int eol,
                                  void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    if (eol) {
        backend->loopListDone();
        return;
    }
    if (!info)
        return;
    backend->loopStreamSeen(backend->outputs, info->index, info->source, info->proplist,
                            info->owner_module != PA_INVALID_INDEX);
}

void PulseBackend::loopStreamSeen(std::map<quint32, Input>& streamsOf, quint32 index,
                                  quint32 device, const pa_proplist* properties, bool byModule)
{
    QString base = proplistText(properties, PA_PROP_APPLICATION_PROCESS_BINARY);
    if (base.isEmpty())
        base = proplistText(properties, PA_PROP_APPLICATION_ID);
    if (base.isEmpty())
        base = proplistText(properties, PA_PROP_APPLICATION_NAME);
    const QString id = base.isEmpty() ? QString() : QStringLiteral("app:") + base;
    QString name = proplistText(properties, PA_PROP_APPLICATION_NAME);
    // Our own streams (the capture itself, previews in the journal) must never
    // be offered as a source nor be taken for a call.
    const bool ours = name == QLatin1String(kClientName) || id == QLatin1String("app:tembrel") ||
                      proplistText(properties, PA_PROP_APPLICATION_PROCESS_ID) ==
                          QString::number(QCoreApplication::applicationPid());
    if (ours) {
        streamsOf.erase(index);
        return;
    }
    if (name.isEmpty())
        name = id;
    streamsOf[index] = Input{index, device, id, name, byModule};
    if (ready) {
        loopPublish();
        loopSync();
    }
}

void PulseBackend::serverCallback(pa_context*, const pa_server_info* info, void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    bool taken = false;
    if (info) {
        backend->pipewire = fromUtf8(info->server_name).contains(QLatin1String(kPipeWireName));
        backend->connectionSink = fromUtf8(info->default_sink_name);
        // pipewire-pulse may keep telling a long-lived connection the
        // default of before: once the fresh connection has said otherwise,
        // this one's answer counts only when it agrees again.
        if (backend->connectionStale && backend->connectionSink == backend->probeSink)
            backend->connectionStale = false;
        taken = !backend->ready || !backend->connectionStale;
        if (taken) {
            backend->defaultSink = backend->connectionSink;
            backend->defaultSource = fromUtf8(info->default_source_name);
        }
    }
    if (backend->ready) {
        if (taken && backend->loopDefaultListed())
            backend->publishHeldNs = 0;
        backend->loopPublish();
        backend->loopSync();
    } else {
        backend->loopListDone();
    }
}

void PulseBackend::loopPublish()
{
    if (publishHeldNs)
        return;
    Catalog next;
    next.connected = ready;
    if (ready) {
        for (const auto& [index, sink] : std::as_const(sinks)) {
            Q_UNUSED(index);
            if (!sink.dummy)
                next.outputs.append(Device{sink.name, sink.description});
        }
        std::set<QString> taken;
        for (const auto& [index, input] : std::as_const(inputs)) {
            Q_UNUSED(index);
            if (input.id.isEmpty() || !taken.insert(input.id).second)
                continue;
            next.applications.append(Device{input.id, input.name});
        }
        taken.clear();
        for (const auto& [index, output] : std::as_const(outputs)) {
            Q_UNUSED(index);
            if (output.id.isEmpty() || !taken.insert(output.id).second)
                continue;
            next.recorders.append(Device{output.id, output.name});
        }
        for (const auto& [index, source] : std::as_const(sources)) {
            Q_UNUSED(index);
            if (!source.monitor)
                next.inputs.append(Device{source.name, source.description});
        }
        // A dummy default is no default: with nothing else there, there is
        // no output at all.
        next.defaultOutput = loopDefaultListed() ? defaultSink : QString();
        next.defaultInput = defaultSource;
    }
    {
        const QMutexLocker lock(&catalogMutex);
        snapshot = next;
    }
    Notice notice;
    notice.kind = Notice::Kind::CatalogChanged;
    post(std::move(notice));
}

bool PulseBackend::loopSourceKnown(const QString& name) const
{
    for (const auto& [index, source] : sources) {
        Q_UNUSED(index);
        if (source.name == name)
            return true;
    }
    return false;
}

QList<std::tuple<Track, QString, quint32>> PulseBackend::loopWanted() const
{
    QList<std::tuple<Track, QString, quint32>> wanted;
    if (otherWanted && mode == SourceKind::Application) {
        for (const auto& [index, input] : inputs) {
            const auto sink = sinks.find(input.sink);
            if (input.id == target && sink != sinks.end())
                wanted.append({Track::OtherSide, sink->second.monitor, index});
        }
    } else if (otherWanted) {
        for (const auto& [index, sink] : sinks) {
            Q_UNUSED(index);
            if (sink.name == target) {
                wanted.append({Track::OtherSide, sink.monitor, kWholeOutput});
                break;
            }
        }
    }
    if (inputWanted && loopSourceKnown(inputName))
        wanted.append({Track::Microphone, inputName, kWholeOutput});
    return wanted;
}

QList<std::tuple<Track, QString, quint32>> PulseBackend::loopWarm() const
{
    // Every output's monitor, not only the default's: a switch of the
    // default, a fallback or a chosen card can make any of them the recorded
    // one. A sink whose players buffer seconds ahead renders that far ahead
    // too, and a monitor stream opened cold gets nothing until the sink
    // renders again; one that already flows keeps the sink rendering in
    // short steps, so a capture taken up from it misses nothing.
    // On pipewire-pulse a new stream on a monitor still hears nothing for
    // its first 50-70 ms, which a warm one does not miss either. But there a
    // second listener on a monitor that a module of the server reads (a
    // remapped source, a loopback) starves what that module feeds: a
    // virtual microphone made of it then hands over one fragment every few
    // cycles, to us and to the call alike. Such monitors stay cold there.
    QList<std::tuple<Track, QString, quint32>> warm;
    if (!warmWanted || !ready || shuttingDown)
        return warm;
    std::set<QString> feeding;
    if (pipewire) {
        for (const auto& [index, output] : outputs) {
            Q_UNUSED(index);
            const auto source = sources.find(output.sink);
            if (output.byModule && source != sources.end())
                feeding.insert(source->second.name);
        }
    }
    for (const auto& [index, sink] : sinks) {
        Q_UNUSED(index);
        if (!sink.dummy && !sink.monitor.isEmpty() && feeding.count(sink.monitor) == 0)
            warm.append({Track::OtherSide, sink.monitor, kWholeOutput});
    }
    return warm;
}

void PulseBackend::loopPostHeld(Stream& stream)
{
    stream.released = true;
    for (Stream::Held& held : stream.held) {
        Notice notice;
        notice.kind = Notice::Kind::Block;
        notice.track = stream.track;
        notice.generation = generations[trackIndex(stream.track)];
        notice.block = std::move(held.block);
        if (held.run == stream.clock.run())
            notice.block.timestamp = stream.clock.stampOf(held.frame);
        notice.block.timestamp -= stream.queueNs;
        post(std::move(notice));
    }
    stream.held.clear();
    stream.heldFrames = 0;
}

bool PulseBackend::loopMayRelease(const Stream& stream, qint64 now) const
{
    // Blocks that waited this long are handed over as they are.
    if (!stream.held.empty() && now - stream.firstHeldNs > kQueueWaitNs)
        return true;
    return stream.queueKnown && stream.hadData && now - stream.firstDataNs >= kSettleNs;
}

void PulseBackend::loopReleaseHeld(Track track)
{
    for (const auto& stream : streams) {
        if (stream->track == track && stream->delivering && !stream->released)
            loopPostHeld(*stream);
    }
}

void PulseBackend::loopTakeUp(Stream& stream)
{
    // What the stream holds comes first, stamped anew from all its arrivals
    // so far, and is then placed by the consumer like any other block.
    stream.delivering = true;
    if (loopMayRelease(stream, steadyNowNs()))
        loopPostHeld(stream);
    else
        stream.firstHeldNs = steadyNowNs();
    // Its silence and stalls are watched from now on, not from when it
    // opened.
    stream.lastSoundNs = steadyNowNs();
    stream.heardSound = false;
    stream.nextCheckNs = 0;
}

void PulseBackend::loopSync()
{
    const QList<std::tuple<Track, QString, quint32>> wanted =
        ready ? loopWanted() : QList<std::tuple<Track, QString, quint32>>();
    const QList<std::tuple<Track, QString, quint32>> warm = loopWarm();
    for (auto it = streams.begin(); it != streams.end();) {
        Stream& stream = **it;
        const auto key = std::make_tuple(stream.track, stream.source, stream.input);
        const bool delivering = wanted.contains(key);
        if (stream.handle && (delivering || warm.contains(key))) {
            if (delivering && !stream.delivering)
                loopTakeUp(stream);
            else if (!delivering && stream.delivering) {
                stream.delivering = false;
                loopCloseCheck(stream);
            }
            ++it;
            continue;
        }
        // A source that went away while its side is still captured may come
        // back under the same name; its return is then reported.
        const bool sideWanted = stream.track == Track::OtherSide ? otherWanted : inputWanted;
        if (stream.handle && stream.ready && sideWanted && stream.delivering)
            loopLost(stream, translated(kDeviceGone));
        loopClose(stream);
        it = streams.erase(it);
    }
    // Forget the losses of a side that is no longer captured; a warm
    // stream's keeps only its retry pace, so a source that refuses it is not
    // asked at every tick.
    for (auto it = losses.begin(); it != losses.end();) {
        const bool side = std::get<0>(it->first) == Track::OtherSide ? otherWanted : inputWanted;
        if (side || warm.contains(it->first)) {
            if (!side)
                it->second.reason.clear();
            ++it;
        } else {
            it = losses.erase(it);
        }
    }
    if (!ready)
        return;
    const qint64 now = steadyNowNs();
    QList<std::tuple<Track, QString, quint32>> open = wanted;
    for (const auto& key : warm) {
        if (!open.contains(key))
            open.append(key);
    }
    for (const auto& key : std::as_const(open)) {
        const bool opened = std::any_of(streams.begin(), streams.end(), [&](const auto& stream) {
            return std::make_tuple(stream->track, stream->source, stream->input) == key;
        });
        if (opened)
            continue;
        const auto loss = losses.find(key);
        if (loss != losses.end() && loss->second.retryNs > now)
            continue;
        loopOpen(std::get<0>(key), std::get<1>(key), std::get<2>(key));
        if (!streams.empty() && std::make_tuple(streams.back()->track, streams.back()->source,
                                                streams.back()->input) == key)
            streams.back()->delivering = wanted.contains(key);
    }
}

void PulseBackend::loopOpen(Track track, const QString& source, quint32 input)
{
    // Opened as soon as its connection is there.
    pa_context* owner = contextFor(track);
    if (!contextReady(owner))
        return;
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = kSampleRate;
    spec.channels = 1;
    auto stream = std::make_unique<Stream>();
    stream->owner = this;
    stream->track = track;
    stream->source = source;
    stream->input = input;
    stream->openedNs = steadyNowNs();
    // pipewire-pulse answers no queue for any stream: there the first blocks
    // are not held back for its answers.
    stream->queueKnown = pipewire;
    // The sound server's own mixer lists the stream under this name.
    const QByteArray streamName =
        translated(track == Track::Microphone ? kInputStreamName : kOtherStreamName).toUtf8();
    pa_proplist* properties = pa_proplist_new();
    if (track == Track::OtherSide)
        pa_proplist_sets(properties, kNormalizeProperty, "true");
    stream->handle =
        pa_stream_new_with_proplist(owner, streamName.constData(), &spec, nullptr, properties);
    pa_proplist_free(properties);
    if (!stream->handle) {
        loopLost(*stream, QString());
        return;
    }
    if (input != kWholeOutput && pa_stream_set_monitor_stream(stream->handle, input) < 0) {
        loopLost(*stream, QString());
        return;
    }
    pa_stream_set_state_callback(stream->handle, &PulseBackend::streamStateCallback, stream.get());
    pa_stream_set_suspended_callback(stream->handle, &PulseBackend::streamSuspendedCallback,
                                     stream.get());
    pa_stream_set_read_callback(stream->handle, &PulseBackend::readCallback, stream.get());

    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = kFragmentBytes;
    // Not movable: the server moves streams that sit on the default source
    // along with it, so when the only microphone goes, the default becomes
    // the output monitor we record, and when a microphone comes, the other
    // side's stream would be carried onto the microphone. A stream whose
    // source goes therefore ends, and is reopened here.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    const QByteArray name = source.toUtf8();
    if (pa_stream_connect_record(stream->handle, name.constData(), &attr, flags) < 0) {
        loopLost(*stream, QString());
        return;
    }
    streams.push_back(std::move(stream));
}

void PulseBackend::loopClose(Stream& stream)
{
    loopCloseCheck(stream);
    if (!stream.handle)
        return;
    pa_stream_set_read_callback(stream.handle, nullptr, nullptr);
    pa_stream_set_state_callback(stream.handle, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream.handle, nullptr, nullptr);
    if (pa_stream_get_state(stream.handle) == PA_STREAM_READY ||
        pa_stream_get_state(stream.handle) == PA_STREAM_CREATING)
        pa_stream_disconnect(stream.handle);
    pa_stream_unref(stream.handle);
    stream.handle = nullptr;
}

void PulseBackend::loopLost(Stream& stream, const QString& reason)
{
    const auto key = std::make_tuple(stream.track, stream.source, stream.input);
    Loss& loss = losses[key];
    // A stream that fails to come back keeps the reason it first broke for;
    // a warm one that records nothing has nothing to report.
    if (!reason.isEmpty() && loss.reason.isEmpty() && stream.delivering) {
        loss.reason = reason;
        loss.device = stream.device;
    }
    // The first attempt is immediate; a source that keeps refusing is asked
    // less and less often.
    loss.retryNs = steadyNowNs() + loss.delayNs;
    loss.delayNs = loss.delayNs == 0 ? kFirstRetryNs : std::min(loss.delayNs * 2, kLastRetryNs);
    loopClose(stream);
}

void PulseBackend::streamStateCallback(pa_stream* handle, void* self)
{
    auto* stream = static_cast<Stream*>(self);
    PulseBackend* backend = stream->owner;
    const pa_stream_state_t state = pa_stream_get_state(handle);
    if (state == PA_STREAM_READY) {
        stream->ready = true;
        stream->lastDataNs = steadyNowNs();
        // Silence is counted from here until the stream hears anything.
        stream->lastSoundNs = stream->lastDataNs;
        stream->stallCheckNs = 0;
        stream->device = pa_stream_get_device_index(handle);
        stream->suspended = pa_stream_is_suspended(handle) == 1;
        const auto loss =
            backend->losses.find(std::make_tuple(stream->track, stream->source, stream->input));
        if (loss == backend->losses.end())
            return;
        QString reason = loss->second.reason;
        if (!reason.isEmpty() && loss->second.device != PA_INVALID_INDEX &&
            loss->second.device != stream->device)
            reason = translated(kDeviceRecreated);
        backend->losses.erase(loss);
        if (reason.isEmpty())
            return;
        Notice notice;
        notice.kind = Notice::Kind::StreamChanged;
        notice.track = stream->track;
        notice.generation = backend->generations[trackIndex(stream->track)];
        notice.text = reason;
        backend->post(std::move(notice));
    } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        // Handled from the tick, outside libpulse's dispatch of this stream.
        backend->loopTickNow();
    }
}

void PulseBackend::streamSuspendedCallback(pa_stream* handle, void* self)
{
    auto* stream = static_cast<Stream*>(self);
    const bool suspended = pa_stream_is_suspended(handle) == 1;
    if (!stream->ready || suspended == stream->suspended)
        return;
    stream->suspended = suspended;
    if (!stream->delivering)
        return;
    Notice notice;
    notice.kind = Notice::Kind::StreamChanged;
    notice.track = stream->track;
    notice.generation = stream->owner->generations[trackIndex(stream->track)];
    notice.text = translated(suspended ? kSuspended : kResumed);
    stream->owner->post(std::move(notice));
}

void PulseBackend::readCallback(pa_stream* handle, size_t, void* self)
{
    auto* stream = static_cast<Stream*>(self);
    PulseBackend* backend = stream->owner;
    // Take everything that is there: after a stall the server may hand over
    // much more than one fragment at once.
    for (size_t readable = pa_stream_readable_size(handle); readable > 0 && readable != size_t(-1);
         readable = pa_stream_readable_size(handle)) {
        const void* data = nullptr;
        size_t length = 0;
        if (pa_stream_peek(handle, &data, &length) < 0 || length == 0)
            return;
        const qint64 arrivedNs = steadyNowNs();
        backend->loopNoteRunning(arrivedNs);
        const bool resumed = stream->hadData && arrivedNs - stream->lastDataNs > kUnbrokenGapNs &&
                             !backend->loopStoodStill(*stream);
        const bool unbroken = stream->hadData && stream->lastWhole && data && !resumed;
        stream->lastWhole = data != nullptr;
        if (arrivedNs - stream->lastDataNs > kStallNs) {
            stream->nextCheckNs = 0;
            stream->disturbedUntilNs = arrivedNs + kDisturbedNs;
        }
        stream->lastDataNs = arrivedNs;
        stream->stallCheckNs = 0;
        if (!stream->hadData)
            stream->firstDataNs = arrivedNs;
        stream->hadData = true;
        const auto* samples = static_cast<const float*>(data);
        if (samples && std::any_of(samples, samples + length / sizeof(float),
                                   [](float sample) { return sample != 0.0f; })) {
            stream->lastSoundNs = stream->lastDataNs;
            stream->heardSound = true;
            stream->nextCheckNs = 0;
            loopCloseCheck(*stream);
        }

        Notice notice;
        notice.kind = Notice::Kind::Block;
        notice.track = stream->track;
        notice.generation = backend->generations[trackIndex(stream->track)];
        AudioBlock& block = notice.block;
        block.sampleRate = kSampleRate;
        block.channels = 1;
        block.channelMask = 0;
        if (stream->key.isEmpty())
            stream->key = QString::number(pa_stream_get_index(handle));
        block.streamKey = stream->key;
        block.unbroken = unbroken;
        const qsizetype frames = static_cast<qsizetype>(length / sizeof(float));
        if (data) {
            block.samples.resize(frames);
            std::memcpy(block.samples.data(), data, static_cast<size_t>(frames) * sizeof(float));
        } else {
            block.samples.fill(0.0f, frames);
        }

        const qint64 waiting =
            static_cast<qint64>(readable > length ? readable - length : 0) / qint64(sizeof(float));
        block.timestamp = stream->clock.stamp(arrivedNs, frames, waiting, resumed);
        const quint64 run = stream->clock.run();
        const qint64 frame = stream->clock.frames() - frames;

        pa_stream_drop(handle);
        if (stream->delivering && stream->released) {
            notice.block.timestamp -= stream->queueNs;
            backend->post(std::move(notice));
            continue;
        }
        if (stream->nextQueueQueryNs == 0 && !backend->pipewire) {
            // Asked at once, so a new stream's first blocks wait only for
            // the server's answer.
            stream->nextQueueQueryNs = arrivedNs;
            unrefOperation(
                pa_context_get_source_output_info(backend->context, pa_stream_get_index(handle),
                                                  &PulseBackend::queueCallback, backend));
        }
        if (stream->delivering) {
            if (stream->held.empty())
                stream->firstHeldNs = arrivedNs;
            stream->held.push_back({std::move(notice.block), run, frame});
            if (backend->loopMayRelease(*stream, arrivedNs))
                backend->loopPostHeld(*stream);
            continue;
        }
        stream->heldFrames += frames;
        stream->held.push_back({std::move(notice.block), run, frame});
        while (stream->held.size() > 1 &&
               framesToNs(stream->heldFrames - stream->held.front().block.samples.size()) >=
                   kPreRollNs) {
            stream->heldFrames -= stream->held.front().block.samples.size();
            stream->held.pop_front();
        }
    }
}

void PulseBackend::loopCheckStalls(qint64 now)
{
    for (const auto& stream : streams) {
        // A warm stream is questioned only once it records: until then its
        // silence and stalls lose nothing.
        if (!stream->delivering)
            continue;
        loopCheckDeafness(*stream, now);
        if (!stream->handle)
            continue;
        const qint64 limit = stream->hadData ? kStallNs : kFirstDataStallNs;
        if (!stream->handle || !stream->ready || stream->suspended ||
            stream->input != kWholeOutput ||
            pa_stream_get_state(stream->handle) != PA_STREAM_READY ||
            now - stream->lastDataNs <= limit)
            continue;
        const Source* source = nullptr;
        for (const auto& [index, entry] : std::as_const(sources)) {
            Q_UNUSED(index);
            if (entry.name == stream->source)
                source = &entry;
        }
        const bool answered =
            source && stream->stallCheckNs != 0 && source->answeredNs > stream->stallCheckNs;
        if (answered && source->running && stream->lastDataNs < source->answeredNs &&
            now - source->answeredNs > kStallGraceNs) {
            loopLost(*stream, translated(kStalled));
            continue;
        }
        // Asked again now and then: a source that was not running may run
        // by now, and a server that was stopped answers only when it is back.
        if (stream->stallCheckNs == 0 || (answered && now - stream->stallCheckNs > kStallNs)) {
            const QByteArray name = stream->source.toUtf8();
            unrefOperation(pa_context_get_source_info_by_name(context, name.constData(),
                                                              &PulseBackend::sourceCallback, this));
            stream->stallCheckNs = now;
        }
    }
}

bool PulseBackend::loopDefaultListed() const
{
    return std::any_of(sinks.begin(), sinks.end(), [this](const auto& entry) {
        return !entry.second.dummy && entry.second.name == defaultSink;
    });
}

void PulseBackend::loopQueryDefaults(bool followUps)
{
    if (followUps) {
        const qint64 now = steadyNowNs();
        probeFollowUps.clear();
        for (const qint64 delay : kDefaultFollowUpsNs)
            probeFollowUps.push_back(now + delay);
    }
    unlistedRepeats = 0;
    probeAgain = true;
    // This connection answers within a round trip, the fresh one only after
    // it has connected: a call follows the first answer at once, and is
    // corrected by the second where the first was stale.
    if (ready)
        unrefOperation(pa_context_get_server_info(context, &PulseBackend::serverCallback, this));
    loopTickNow();
}

void PulseBackend::loopProbeTick(qint64 now)
{
    if (probe) {
        const pa_context_state_t state = pa_context_get_state(probe);
        if (probeFinished || state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED ||
            now - probeStartedNs > kSetupLimitNs)
            loopDropProbe();
    }
    if (publishHeldNs && ready &&
        ((!probe && !probeAgain) || now - publishHeldNs > kSetupLimitNs)) {
        // No answer came, or none in time: what is known is told.
        publishHeldNs = 0;
        loopPublish();
        loopSync();
    }
    if (probe || !ready)
        return;
    const auto due = std::remove_if(probeFollowUps.begin(), probeFollowUps.end(),
                                    [now](qint64 at) { return at <= now; });
    if (due != probeFollowUps.end()) {
        probeFollowUps.erase(due, probeFollowUps.end());
        probeAgain = true;
    }
    if (!probeAgain)
        return;
    probeAgain = false;
    probe = pa_context_new(pa_threaded_mainloop_get_api(mainloop), kClientName);
    probeStartedNs = now;
    probeFinished = false;
    if (!probe)
        return;
    pa_context_set_state_callback(probe, &PulseBackend::probeStateCallback, this);
    if (pa_context_connect(probe, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        loopDropProbe();
}

void PulseBackend::loopDropProbe()
{
    if (!probe)
        return;
    pa_context_set_state_callback(probe, nullptr, nullptr);
    pa_context_disconnect(probe);
    pa_context_unref(probe);
    probe = nullptr;
}

void PulseBackend::probeStateCallback(pa_context* context, void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        unrefOperation(
            pa_context_get_server_info(context, &PulseBackend::probeServerCallback, self));
    } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        backend->probeFinished = true;
        backend->loopTickNow();
    }
}

void PulseBackend::probeServerCallback(pa_context*, const pa_server_info* info, void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    // Dropped from the tick, outside libpulse's dispatch of the probe.
    backend->probeFinished = true;
    if (info && backend->ready) {
        const QString previousSink = backend->defaultSink;
        backend->defaultSink = fromUtf8(info->default_sink_name);
        // Right after the default output went, pipewire-pulse may name the
        // literal "@DEFAULT_SINK@" or an output that is gone: asked again at
        // the next tick, and told only once it names an output or stops
        // trying, so that a moment's answer raises no alarm.
        if (!backend->loopDefaultListed() && backend->unlistedRepeats < kUnlistedRepeats) {
            backend->defaultSink = previousSink;
            ++backend->unlistedRepeats;
            backend->probeAgain = true;
            return;
        }
        backend->probeSink = backend->defaultSink;
        backend->connectionStale = backend->connectionSink != backend->probeSink;
        backend->defaultSource = fromUtf8(info->default_source_name);
        backend->publishHeldNs = 0;
        backend->loopPublish();
        backend->loopSync();
    }
}

void PulseBackend::loopCheckDeafness(Stream& stream, qint64 now)
{
    // Only a stream that keeps delivering, zeros, is suspected: one that
    // delivers nothing is the stall watch's business (a stopped server, say).
    const bool delivering = now - stream.lastDataNs <= kStallNs;
    if (stream.check) {
        if (stream.checkHeard && delivering) {
            loopLost(stream, translated(kStalled));
        } else if (now - stream.checkStartedNs > kCheckLengthNs) {
            // The next one was set when it began, or cleared by a change since.
            loopCloseCheck(stream);
        }
        return;
    }
    // Only one that has heard sound: a stream of PulseAudio's may deliver
    // silence for its first seconds, and so would its reopened self.
    if (!stream.handle || !stream.ready || stream.suspended || !delivering || !stream.heardSound ||
        stream.input != kWholeOutput || now - stream.lastSoundNs <= kSilentCheckNs ||
        now < stream.nextCheckNs || pa_stream_get_state(stream.handle) != PA_STREAM_READY)
        return;
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = kSampleRate;
    spec.channels = 1;
    pa_proplist* properties = pa_proplist_new();
    if (stream.track == Track::OtherSide)
        pa_proplist_sets(properties, kNormalizeProperty, "true");
    stream.check = pa_stream_new_with_proplist(contextFor(stream.track),
                                               stream.track == Track::Microphone ? kInputStreamName
                                                                                 : kOtherStreamName,
                                               &spec, nullptr, properties);
    pa_proplist_free(properties);
    stream.checkStartedNs = now;
    stream.nextCheckNs = now + kCheckLengthNs +
                         (now < stream.disturbedUntilNs ? kDisturbedIntervalNs : kCheckIntervalNs);
    stream.checkHeard = false;
    if (!stream.check)
        return;
    pa_stream_set_read_callback(stream.check, &PulseBackend::checkReadCallback, &stream);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = kFragmentBytes;
    const QByteArray name = stream.source.toUtf8();
    if (pa_stream_connect_record(
            stream.check, name.constData(), &attr,
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0)
        loopCloseCheck(stream);
}

void PulseBackend::loopCloseCheck(Stream& stream)
{
    if (!stream.check)
        return;
    pa_stream_set_read_callback(stream.check, nullptr, nullptr);
    if (pa_stream_get_state(stream.check) == PA_STREAM_READY ||
        pa_stream_get_state(stream.check) == PA_STREAM_CREATING)
        pa_stream_disconnect(stream.check);
    pa_stream_unref(stream.check);
    stream.check = nullptr;
}

void PulseBackend::checkReadCallback(pa_stream* handle, size_t, void* self)
{
    auto* stream = static_cast<Stream*>(self);
    while (pa_stream_readable_size(handle) > 0) {
        const void* data = nullptr;
        size_t length = 0;
        if (pa_stream_peek(handle, &data, &length) < 0 || length == 0)
            return;
        const auto* samples = static_cast<const float*>(data);
        if (samples && std::any_of(samples, samples + length / sizeof(float),
                                   [](float sample) { return sample != 0.0f; }))
            stream->checkHeard = true;
        pa_stream_drop(handle);
    }
}

void PulseBackend::loopQueryQueues(qint64 now)
{
    for (const auto& stream : streams) {
        if (!stream->handle || !stream->ready)
            continue;
        // Held blocks go once the stream has settled, and a stream whose
        // first answer is late is not held back for it.
        if (stream->delivering && !stream->released && !stream->held.empty() &&
            loopMayRelease(*stream, now))
            loopPostHeld(*stream);
        if (stream->nextQueueQueryNs == 0 || now < stream->nextQueueQueryNs)
            continue;
        stream->nextQueueQueryNs =
            now + (stream->queueReadings.size() + 1 < kFirstQueueReadings ? 0 : kQueueQueryNs);
        unrefOperation(pa_context_get_source_output_info(
            context, pa_stream_get_index(stream->handle), &PulseBackend::queueCallback, this));
    }
}

void PulseBackend::queueCallback(pa_context*, const pa_source_output_info* info, int eol,
                                 void* self)
{
    if (eol || !info)
        return;
    auto* backend = static_cast<PulseBackend*>(self);
    for (const auto& stream : backend->streams) {
        if (!stream->handle || pa_stream_get_index(stream->handle) != info->index)
            continue;
        std::vector<qint64>& readings = stream->queueReadings;
        readings.push_back(static_cast<qint64>(info->buffer_usec) * kNsPerUs);
        if (readings.size() > kQueueReadings)
            readings.erase(readings.begin());
        stream->queueNs = *std::min_element(readings.begin(), readings.end());
        if (readings.size() < kFirstQueueReadings)
            continue;
        stream->queueKnown = true;
        if (stream->delivering && !stream->released &&
            backend->loopMayRelease(*stream, steadyNowNs()))
            backend->loopPostHeld(*stream);
    }
}

} // namespace tb
