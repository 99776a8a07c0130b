#pragma once

#include "capture/capturebackend.h"

#include <QList>
#include <QTimer>

#include <cstdint>
#include <map>

struct pa_context;
struct pa_mainloop;
struct pa_operation;
struct pa_sink_info;
struct pa_sink_input_info;
struct pa_server_info;
struct pa_stream;

namespace tb {

// Talks to a PulseAudio-compatible server through libpulse's plain main loop,
// which it polls itself: nothing here ever blocks for longer than the bounded
// waits below.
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
    QString defaultInput() const override { return defaultSource; }
    bool startInput(const QString& name, QString& error) override;

private slots:
    void poll();

private:
    bool connectContext();
    void releaseContext();
    void pollingPass();
    void waitFor(pa_operation* operation);
    void refreshInputs();
    bool refreshApplication();
    bool openStream(const QString& source, unsigned int input);
    void closeStream(pa_stream* stream);
    void closeStreams();

    static void sinkCallback(pa_context* context, const pa_sink_info* info, int eol, void* self);
    static void inputCallback(pa_context* context, const pa_sink_input_info* info, int eol,
                              void* self);
    static void serverCallback(pa_context* context, const pa_server_info* info, void* self);
    static void readCallback(pa_stream* stream, size_t length, void* self);

    pa_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    QList<Sink> sinks;
    QList<Input> inputs;
    QList<pa_stream*> streams;
    std::map<pa_stream*, quint32> streamInputs;
    std::map<quint32, quint32> inputSinks;
    QTimer timer;
    SourceKind mode = SourceKind::SystemOutput;
    QString target;
    qint64 lastRefresh = 0;

    // Filled by the server-info callback while catalog() runs.
    QString pendingDefault;
    QString defaultSource;
    // Set while an input is recorded: its stream ending is reported.
    bool watchStreams = false;
};

} // namespace tb
