#pragma once

#include "core/settings.h"
#include "core/state.h"
#include "recorder/timelinemixer.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>

class QAudioSource;
class QIODevice;

namespace tb {

class CaptureBackend;
class Encoder;

// Runs one recording at a time on the recorder thread. Driven only through
// queued calls of its slots; answers only through its signals.
class RecorderWorker : public QObject
{
    Q_OBJECT

public:
    RecorderWorker();
    ~RecorderWorker() override;

public slots:
    void begin(const tb::Settings& settings, const QString& partPath);
    void pause();
    void resume();
    void stop();

signals:
    void stateChanged(tb::State state);
    void began(const QDateTime& startedAt);
    void progress(qint64 durationMs);
    void levels(float microphone, float system);
    void sourceChanged(const QString& description, const QJsonObject& details);
    void completed(const QString& path, qint64 durationMs, const QString& error);

private:
    void tick();
    void render(bool final);
    void finish(const QString& error);
    void setState(State next);
    void stopDevices();
    void warning(const QString& text);

    void refreshSources();
    void startMicrophone();
    void readMicrophone();
    void microphoneStateChanged();
    QAudioDevice wantedMicrophone() const;
    bool startMicrophoneThroughServer(const QByteArray& id);

    State state = State::Idle;
    Settings settings;
    QString partPath;
    QString currentSource;
    QString lastWarning;
    QString pendingError;
    QByteArray currentMicrophone;
    QByteArray microphoneBuffer;
    std::unique_ptr<CaptureBackend> backend;
    std::unique_ptr<QAudioSource> microphone;
    // Our own connection to the server for the microphone, used only when
    // the multimedia layer can no longer open inputs.
    std::unique_ptr<CaptureBackend> microphoneInput;
    bool microphoneThroughServer = false;
    qint64 lastMicrophoneData = 0;
    std::unique_ptr<Encoder> encoder;
    // The audio source deletes this device itself when its stream fails.
    QPointer<QIODevice> microphoneDevice;
    QAudioFormat microphoneFormat;
    QTimer* timer = nullptr;
    TimelineMixer mixer;
    qint64 timelineStart = 0;
    qint64 framesBeforePause = 0;
    qint64 lastRefresh = 0;
    qint64 lastProgress = 0;
    bool finishing = false;
};

} // namespace tb
