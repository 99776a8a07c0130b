#include "capture/pulsebackend.h"

#include "core/steadyclock.h"

#include <QElapsedTimer>
#include <QThread>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

namespace tb {

namespace {

constexpr int kPollIntervalMs = 5;
constexpr qint64 kWaitLimitMs = 1499;
constexpr int kDispatchesPerPass = 64;
constexpr auto kClientName = "Tembrel";
constexpr auto kClientId = "org.tembrel.desktop";
constexpr auto kNullText = "(null)";

QString fromUtf8(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

QString proplistText(const pa_proplist* list, const char* key)
{
    if (!list)
        return {};
    return fromUtf8(pa_proplist_gets(list, key));
}

} // namespace

std::unique_ptr<CaptureBackend> makeCaptureBackend()
{
    return std::make_unique<PulseBackend>();
}

PulseBackend::PulseBackend()
{
    timer.setInterval(kPollIntervalMs);
    connect(&timer, &QTimer::timeout, this, &PulseBackend::poll);
}

void PulseBackend::releaseContext()
{
    if (context) {
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }
    if (mainloop) {
        pa_mainloop_free(mainloop);
        mainloop = nullptr;
    }
}

void PulseBackend::pollingPass()
{
    if (!mainloop)
        return;
    for (int i = 0; i < kDispatchesPerPass; ++i) {
        if (pa_mainloop_iterate(mainloop, 0, nullptr) <= 0)
            break;
    }
}

bool PulseBackend::connectContext()
{
    if (context && pa_context_get_state(context) == PA_CONTEXT_READY)
        return true;
    releaseContext();

    mainloop = pa_mainloop_new();
    if (!mainloop)
        return false;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kClientName);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, kClientId);
    context = pa_context_new_with_proplist(pa_mainloop_get_api(mainloop), kClientName, props);
    pa_proplist_free(props);
    if (!context) {
        releaseContext();
        return false;
    }

    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        releaseContext();
        return false;
    }

    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (clock.elapsed() > kWaitLimitMs)
            break;
        pollingPass();
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY)
            return true;
        if (state != PA_CONTEXT_CONNECTING && state != PA_CONTEXT_AUTHORIZING &&
            state != PA_CONTEXT_SETTING_NAME)
            break;
        QThread::msleep(1);
    }
    releaseContext();
    return false;
}

void PulseBackend::waitFor(pa_operation* operation)
{
    if (!operation)
        return;
    QElapsedTimer clock;
    clock.start();
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING &&
           clock.elapsed() <= kWaitLimitMs) {
        pollingPass();
        QThread::msleep(1);
    }
    if (pa_operation_get_state(operation) != PA_OPERATION_DONE)
        pa_operation_cancel(operation);
    pa_operation_unref(operation);
}

void PulseBackend::sinkCallback(pa_context*, const pa_sink_info* info, int eol, void* self)
{
    if (eol || !info)
        return;
    auto* backend = static_cast<PulseBackend*>(self);
    const QString name = fromUtf8(info->name);
    QString description = info->description ? fromUtf8(info->description) : name;
    if (description.isEmpty() || description == QLatin1String(kNullText)) {
        description = proplistText(info->proplist, PA_PROP_DEVICE_DESCRIPTION);
        if (description.isEmpty() || description == QLatin1String(kNullText))
            description = name;
    }
    backend->sinks.append(
        Sink{info->index, name, description, fromUtf8(info->monitor_source_name)});
}

void PulseBackend::inputCallback(pa_context*, const pa_sink_input_info* info, int eol, void* self)
{
    if (eol || !info)
        return;
    auto* backend = static_cast<PulseBackend*>(self);
    QString base = proplistText(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    if (base.isEmpty())
        base = proplistText(info->proplist, PA_PROP_APPLICATION_ID);
    if (base.isEmpty())
        base = proplistText(info->proplist, PA_PROP_APPLICATION_NAME);
    const QString id = base.isEmpty() ? QString() : QStringLiteral("app:") + base;
    QString name = proplistText(info->proplist, PA_PROP_APPLICATION_NAME);
    // Our own playback (previews in the journal) must never be offered as a source.
    if (name == QLatin1String("Tembrel") || id == QLatin1String("app:tembrel"))
        return;
    if (name.isEmpty())
        name = id;
    backend->inputs.append(Input{info->index, info->sink, id, name});
}

void PulseBackend::serverCallback(pa_context*, const pa_server_info* info, void* self)
{
    if (!info)
        return;
    auto* backend = static_cast<PulseBackend*>(self);
    if (info->default_source_name)
        backend->defaultSource = QString::fromUtf8(info->default_source_name);
    if (info->default_sink_name)
        backend->pendingDefault = QString::fromUtf8(info->default_sink_name);
}

void PulseBackend::refreshInputs()
{
    inputs.clear();
    waitFor(pa_context_get_sink_input_info_list(context, &PulseBackend::inputCallback, this));
}

Catalog PulseBackend::catalog()
{
    Catalog result;
    // An unreachable server has no default input either.
    defaultSource.clear();
    if (!connectContext())
        return result;

    sinks.clear();
    inputs.clear();
    waitFor(pa_context_get_sink_info_list(context, &PulseBackend::sinkCallback, this));
    refreshInputs();

    for (const Sink& sink : std::as_const(sinks))
        result.outputs.append(Device{sink.name, sink.description});

    std::set<QString> taken;
    for (const Input& input : std::as_const(inputs)) {
        if (input.id.isEmpty() || !taken.insert(input.id).second)
            continue;
        result.applications.append(Device{input.id, input.name});
    }

    pendingDefault.clear();
    waitFor(pa_context_get_server_info(context, &PulseBackend::serverCallback, this));
    result.defaultOutput = pendingDefault;
    return result;
}

namespace {

constexpr auto kStreamName = "Созвон";
constexpr uint32_t kFragmentBytes = 1920; // 480 frames, 10 ms
constexpr int kSampleRate = 48000;
constexpr pa_usec_t kLatencyCapUs = 500000;
constexpr qint64 kRefreshIntervalNs = 1000000000;
constexpr auto kLostServer = "Соединение с аудиосервером потеряно";

} // namespace

qint64 PulseBackend::blockTimestamp(qint64 nowNs, qint64 frames, qint64 latencyUs)
{
    if (latencyUs < 0)
        latencyUs = 0;
    if (latencyUs > static_cast<qint64>(kLatencyCapUs))
        latencyUs = kLatencyCapUs;
    return nowNs - frames * 1000000000 / kSampleRate - latencyUs * 1000;
}

PulseBackend::~PulseBackend()
{
    timer.stop();
    closeStreams();
    releaseContext();
}

void PulseBackend::closeStream(pa_stream* stream)
{
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

void PulseBackend::closeStreams()
{
    for (pa_stream* stream : std::as_const(streams))
        closeStream(stream);
    streams.clear();
    streamInputs.clear();
    inputSinks.clear();
    target.clear();
    watchStreams = false;
}

bool PulseBackend::start(const Selection& selection, const QString& targetId, QString& error)
{
    timer.stop();
    closeStreams();
    mode = selection.kind;
    target = targetId;

    if (!connectContext()) {
        error = QStringLiteral("Не удалось подключиться к PulseAudio / pipewire-pulse");
        return false;
    }
    // catalog() refreshes sinks and inputs; keep the target it must not clear.
    catalog();

    if (mode == SourceKind::Application) {
        if (!refreshApplication()) {
            error = QStringLiteral("У приложения пока нет аудиопотоков");
            return false;
        }
    } else {
        const Sink* found = nullptr;
        for (const Sink& sink : std::as_const(sinks)) {
            if (sink.name == target) {
                found = &sink;
                break;
            }
        }
        if (!found || !openStream(found->monitor, kWholeOutput)) {
            error = QStringLiteral("Не удалось открыть выходное аудиоустройство");
            return false;
        }
    }

    lastRefresh = steadyNowNs();
    timer.start();
    return true;
}

bool PulseBackend::startInput(const QString& name, QString& error)
{
    timer.stop();
    closeStreams();
    mode = SourceKind::SystemOutput;
    target = name;
    if (!connectContext()) {
        error = QStringLiteral("Не удалось подключиться к PulseAudio / pipewire-pulse");
        return false;
    }
    // A removed input kills its unmovable stream, which must be reported.
    watchStreams = true;
    if (!openStream(name, kWholeOutput)) {
        watchStreams = false;
        error = QStringLiteral("Не удалось открыть микрофон");
        return false;
    }
    lastRefresh = steadyNowNs();
    timer.start();
    return true;
}

void PulseBackend::stop()
{
    timer.stop();
    closeStreams();
    // Disconnect requests only leave when the main loop runs; without this
    // pass the server would keep the streams open, and keep filling them,
    // until the next catalog() or start.
    pollingPass();
}

bool PulseBackend::openStream(const QString& source, unsigned int input)
{
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = kSampleRate;
    spec.channels = 1;
    pa_stream* stream = pa_stream_new(context, kStreamName, &spec, nullptr);
    if (!stream)
        return false;
    if (input != kWholeOutput && pa_stream_set_monitor_stream(stream, input) < 0) {
        pa_stream_unref(stream);
        return false;
    }
    pa_stream_set_read_callback(stream, &PulseBackend::readCallback, this);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = kFragmentBytes;
    // Not movable: the server moves streams that sit on the default source
    // along with it, so when the only microphone goes, the default becomes
    // the output monitor we record, and when a microphone comes, the other
    // side's stream would be carried onto the microphone.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                       PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    const QByteArray name = source.toUtf8();
    if (pa_stream_connect_record(stream, name.constData(), &attr, flags) < 0) {
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        return false;
    }

    QElapsedTimer clock;
    clock.start();
    while (pa_stream_get_state(stream) == PA_STREAM_CREATING && clock.elapsed() <= kWaitLimitMs) {
        pollingPass();
        QThread::msleep(1);
    }
    if (pa_stream_get_state(stream) == PA_STREAM_READY) {
        streams.append(stream);
        streamInputs[stream] = input;
        return true;
    }
    closeStream(stream);
    return false;
}

void PulseBackend::readCallback(pa_stream* stream, size_t, void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    const void* data = nullptr;
    size_t length = 0;
    if (pa_stream_peek(stream, &data, &length) < 0 || length == 0)
        return;

    AudioBlock block;
    block.sampleRate = kSampleRate;
    block.channels = 1;
    block.channelMask = 0;
    block.streamKey = QString::number(pa_stream_get_index(stream));
    const qsizetype frames = static_cast<qsizetype>(length / sizeof(float));
    if (data) {
        block.samples.resize(frames);
        std::memcpy(block.samples.data(), data, static_cast<size_t>(frames) * sizeof(float));
    } else {
        block.samples.fill(0.0f, frames);
    }

    pa_usec_t latency = 0;
    int negative = 0;
    qint64 latencyUs = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) == 0 && !negative)
        latencyUs = static_cast<qint64>(std::min<pa_usec_t>(latency, kLatencyCapUs));
    block.timestamp = blockTimestamp(steadyNowNs(), frames, latencyUs);

    pa_stream_drop(stream);
    emit backend->block(block);
}

void PulseBackend::poll()
{
    if (!context)
        return;
    pollingPass();
    // A consumer that stopped us from inside a block handler has ended the
    // capture; a server loss noticed in the same pass is no longer its concern.
    if (!context || !timer.isActive())
        return;
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        timer.stop();
        closeStreams();
        emit failed(QString::fromUtf8(kLostServer));
        return;
    }
    if (watchStreams) {
        for (pa_stream* stream : std::as_const(streams)) {
            if (pa_stream_get_state(stream) != PA_STREAM_READY) {
                timer.stop();
                closeStreams();
                emit failed(QStringLiteral("Микрофон отключился — выбираем доступный микрофон"));
                return;
            }
        }
    }
    if (mode == SourceKind::Application) {
        const qint64 now = steadyNowNs();
        if (now - lastRefresh > kRefreshIntervalNs) {
            lastRefresh = now;
            refreshApplication();
        }
    }
}

bool PulseBackend::refreshApplication()
{
    refreshInputs();

    std::map<quint32, quint32> wanted;
    for (const Input& input : std::as_const(inputs)) {
        if (input.id == target)
            wanted[input.index] = input.sink;
    }

    for (auto it = streams.begin(); it != streams.end();) {
        pa_stream* stream = *it;
        const auto entry = streamInputs.find(stream);
        if (entry == streamInputs.end() || entry->second == kWholeOutput) {
            ++it;
            continue;
        }
        const quint32 input = entry->second;
        const auto want = wanted.find(input);
        const auto recorded = inputSinks.find(input);
        const quint32 recordedSink = recorded == inputSinks.end() ? 0 : recorded->second;
        // The server kills a restricted record stream when its playback stream
        // is moved, even if it comes back to the same sink before we look, so
        // a dead stream is reopened rather than kept.
        const bool alive = pa_stream_get_state(stream) == PA_STREAM_READY;
        if (alive && want != wanted.end() && recordedSink == want->second) {
            ++it;
            continue;
        }
        closeStream(stream);
        streamInputs.erase(entry);
        inputSinks.erase(input);
        it = streams.erase(it);
    }

    for (const Input& input : std::as_const(inputs)) {
        if (input.id != target || inputSinks.count(input.index))
            continue;
        const Sink* found = nullptr;
        for (const Sink& sink : std::as_const(sinks)) {
            if (sink.index == input.sink) {
                found = &sink;
                break;
            }
        }
        if (!found)
            continue;
        if (openStream(found->monitor, input.index))
            inputSinks[input.index] = input.sink;
    }
    return !streams.isEmpty();
}

} // namespace tb
