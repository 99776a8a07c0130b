#include "recorder/recorderworker.h"

#include "capture/capturebackend.h"
#include "core/recording.h"
#include "core/steadyclock.h"
#include "media/encoder.h"
#include "recorder/resolvesource.h"

#include <QAudioSource>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QMediaDevices>
#include <QStorageInfo>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

namespace tb {

namespace {

constexpr int kTickMs = 20;
constexpr qint64 kSecondNs = 1000000000;
constexpr qint64 kRenderLagNs = 250000000;
constexpr qint64 kFramesPerSecond = 48000;
constexpr qint64 kFramesPerMs = 48;
constexpr qint64 kMaxBacklogFrames = 192000;
constexpr int kMaxReadFrames = 4800;
constexpr qint64 kMinFreeBytes = 1048576;
constexpr int kMicrophoneBufferMs = 100;
constexpr int kMinMicrophoneBuffer = 4096;
// An open input delivers every 100 ms or so, silence included.
constexpr qint64 kMicrophoneSilenceNs = 3000000000;

int sampleBytes(QAudioFormat::SampleFormat format)
{
    switch (format) {
    case QAudioFormat::UInt8:
        return 1;
    case QAudioFormat::Int16:
        return 2;
    case QAudioFormat::Int32:
    case QAudioFormat::Float:
        return 4;
    default:
        return 0;
    }
}

} // namespace

RecorderWorker::RecorderWorker() : timer(new QTimer(this))
{
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(kTickMs);
    connect(timer, &QTimer::timeout, this, &RecorderWorker::tick);
}

RecorderWorker::~RecorderWorker()
{
    timer->stop();
    stopDevices();
    // Killing the encoder leaves the .part file: the library finds it as an
    // interrupted recording at the next start and offers to recover it.
    if (encoder)
        encoder->abort();
    encoder.reset();
    microphone.reset();
    microphoneInput.reset();
    backend.reset();
}

void RecorderWorker::setState(State next)
{
    state = next;
    emit stateChanged(next);
}

void RecorderWorker::begin(const Settings& newSettings, const QString& newPartPath)
{
    if (state != State::Idle && state != State::Failed)
        return;
    settings = newSettings;
    partPath = newPartPath;
    framesBeforePause = 0;
    finishing = false;
    lastWarning.clear();
    pendingError.clear();
    setState(State::Starting);

    encoder = std::make_unique<Encoder>();
    connect(encoder.get(), &Encoder::failed, this,
            [this](const QString& message) { finish(message); });

    const QDateTime startedAt = QDateTime::currentDateTimeUtc();
    QString error;
    if (!encoder->start(partPath, settings.format, startedAt, error)) {
        finish(error);
        return;
    }

    backend = makeCaptureBackend();
    connect(backend.get(), &CaptureBackend::block, this, [this](const AudioBlock& block) {
        if (state != State::Recording)
            return;
        try {
            mixer.push(Track::OtherSide, block);
        } catch (const std::exception& e) {
            finish(QString::fromUtf8(e.what()));
        }
    });
    connect(backend.get(), &CaptureBackend::failed, this, [this](const QString& message) {
        currentSource.clear();
        warning(message);
    });

    const qint64 t0 = steadyNowNs();
    timelineStart = t0;
    mixer.reset(t0);
    mixer.setCompressionEnabled(settings.compressionEnabled);
    lastRefresh = lastProgress = t0;

    setState(State::Recording);
    emit began(startedAt);
    refreshSources();
    // A failure inside the first source check may already have ended it.
    if (state == State::Recording)
        timer->start();
}

void RecorderWorker::tick()
{
    if (state != State::Recording)
        return;
    render(false);
    if (state != State::Recording)
        return;

    const qint64 now = steadyNowNs();
    emit levels(mixer.level(Track::Microphone), mixer.level(Track::OtherSide));

    if (now - lastProgress > kSecondNs - 1) {
        lastProgress = now;
        emit progress((mixer.position() + framesBeforePause) / kFramesPerMs);
        const QStorageInfo storage(QFileInfo(partPath).absoluteDir());
        if (storage.isValid() && storage.bytesAvailable() < kMinFreeBytes) {
            finish(QStringLiteral("На диске закончилось свободное место"));
            return;
        }
    }
    if (now - lastRefresh > kSecondNs - 1) {
        lastRefresh = now;
        refreshSources();
    }
}

void RecorderWorker::render(bool final)
{
    qint64 elapsed = steadyNowNs() - timelineStart;
    if (!final)
        elapsed -= kRenderLagNs;
    const qint64 target =
        elapsed * kFramesPerSecond > kSecondNs - 1 ? elapsed * kFramesPerSecond / kSecondNs : 0;
    if (target - mixer.position() > kMaxBacklogFrames) {
        finish(QStringLiteral("Обработка звука отстала более чем на 4 секунды"));
        return;
    }
    while (mixer.position() < target) {
        const int frames =
            static_cast<int>(std::min<qint64>(target - mixer.position(), kMaxReadFrames));
        const QList<float> samples = mixer.read(frames);
        QString error;
        if (!encoder || !encoder->write(samples, error)) {
            finish(error);
            return;
        }
    }
}

void RecorderWorker::pause()
{
    if (state != State::Recording)
        return;
    readMicrophone();
    render(true);
    if (state != State::Recording)
        return;
    framesBeforePause += mixer.position();
    setState(State::Paused);
    stopDevices();
    emit progress(framesBeforePause / kFramesPerMs);
    emit levels(0.0f, 0.0f);
}

void RecorderWorker::resume()
{
    if (state != State::Paused)
        return;
    const qint64 t = steadyNowNs();
    timelineStart = t;
    mixer.reset(t);
    setState(State::Recording);
    refreshSources();
}

void RecorderWorker::stop()
{
    if (state != State::Recording && state != State::Paused)
        return;
    finish(QString());
}

void RecorderWorker::stopDevices()
{
    if (microphone) {
        // Its signals must not reach a worker that is tearing it down.
        microphone->disconnect(this);
        microphone->stop();
        microphone.reset();
    }
    microphoneDevice = nullptr;
    if (microphoneInput)
        microphoneInput->stop();
    microphoneThroughServer = false;
    currentMicrophone.clear();
    microphoneBuffer.clear();
    if (backend)
        backend->stop();
    currentSource.clear();
}

void RecorderWorker::warning(const QString& text)
{
    if (text == lastWarning)
        return;
    lastWarning = text;
    emit sourceChanged(text, QJsonObject{{QStringLiteral("warning"), text}});
}

void RecorderWorker::finish(const QString& error)
{
    if (finishing) {
        if (!error.isEmpty())
            pendingError = error;
        return;
    }
    if (state == State::Idle || state == State::Failed)
        return;
    finishing = true;
    timer->stop();
    QString reason = error;

    if (state == State::Recording && reason.isEmpty()) {
        readMicrophone();
        render(true);
    }
    if (reason.isEmpty())
        reason = pendingError;

    qint64 frames = framesBeforePause;
    if (state == State::Recording)
        frames += mixer.position();

    setState(State::Finalizing);
    stopDevices();

    if (encoder) {
        QString message;
        if (!encoder->finish(message) && reason.isEmpty())
            reason = message.isEmpty() ? QStringLiteral("Не удалось завершить файл") : message;
        encoder.reset();
    }
    backend.reset();

    QString path = partPath;
    if (reason.isEmpty()) {
        const QString finalPath =
            partPath.left(partPath.size() - QLatin1String(kPartSuffix).size());
        if (QFile::rename(partPath, finalPath))
            path = finalPath;
        else
            reason = QStringLiteral("Не удалось завершить сохранение файла");
    }

    setState(reason.isEmpty() ? State::Idle : State::Failed);
    emit completed(path, frames / kFramesPerMs, reason);
    finishing = false;
}

QAudioDevice RecorderWorker::wantedMicrophone() const
{
    const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
    QAudioDevice wanted;
    if (!settings.microphoneId.isEmpty()) {
        for (const QAudioDevice& device : inputs) {
            if (device.id() == settings.microphoneId)
                wanted = device;
        }
        if (!wanted.isNull())
            return wanted;
    }
    // The multimedia layer reports its first input as the default whatever
    // the desktop prefers; the sound server's own default source is the
    // system default the user chose.
    const QByteArray serverDefault = backend ? backend->defaultInput().toUtf8() : QByteArray();
    if (!serverDefault.isEmpty()) {
        for (const QAudioDevice& device : inputs) {
            if (device.id() == serverDefault)
                return device;
        }
    }
    return QMediaDevices::defaultAudioInput();
}

void RecorderWorker::refreshSources()
{
    if (!backend || state != State::Recording)
        return;

    const Catalog catalog = backend->catalog();
    const QString target = resolveSource(settings.source, catalog);
    if (target.isEmpty() || target != currentSource) {
        const QString previous = currentSource;
        backend->stop();
        currentSource.clear();
        QString error;
        if (target.isEmpty()) {
            warning(settings.source.kind == SourceKind::Application
                        ? QStringLiteral("Ожидаем аудиопоток выбранного приложения")
                        : QStringLiteral("Нет устройства вывода — ожидаем подключения"));
        } else if (!backend->start(settings.source, target, error)) {
            warning(error);
        } else {
            currentSource = target;
            lastWarning.clear();
            const QList<Device>& devices = settings.source.kind == SourceKind::Application
                                               ? catalog.applications
                                               : catalog.outputs;
            QString name = target;
            for (const Device& device : devices) {
                if (device.id == target)
                    name = device.name;
            }
            const bool fallback =
                settings.source.kind == SourceKind::OutputDevice && target != settings.source.id;
            const QString description = (fallback ? QStringLiteral("Системное устройство: ")
                                                  : QStringLiteral("Источник: ")) +
                                        name;
            emit sourceChanged(description, QJsonObject{
                                                {QStringLiteral("from"), previous},
                                                {QStringLiteral("to"), target},
                                                {QStringLiteral("preferred"), settings.source.id},
                                                {QStringLiteral("fallback"), fallback},
                                            });
        }
    }

    // Capture may have failed the recording from inside the calls above.
    if (state != State::Recording || !settings.microphoneEnabled)
        return;
    // The multimedia layer reconnects to the sound server only when an input
    // is opened; an attempt made while the server is gone leaves it
    // disconnected for good, and the microphone silent for the rest of the
    // call. So the microphone waits until the server answers again.
    const bool serverAnswers = !catalog.outputs.isEmpty() || !catalog.defaultOutput.isEmpty() ||
                               !backend->defaultInput().isEmpty();
    if (!serverAnswers)
        return;
    // An input whose server went away may neither deliver nor report an
    // error; one that has been silent for seconds is reopened.
    if (microphone && !currentMicrophone.isEmpty() &&
        steadyNowNs() - lastMicrophoneData > kMicrophoneSilenceNs) {
        warning(QStringLiteral("Микрофон отключился — выбираем доступный микрофон"));
        currentMicrophone.clear();
    }
    const QAudioDevice wanted = wantedMicrophone();
    if ((microphone || microphoneThroughServer) && wanted.id() == currentMicrophone)
        return;
    startMicrophone();
}

void RecorderWorker::startMicrophone()
{
    if (microphone) {
        readMicrophone();
        microphone->disconnect(this);
        microphone->stop();
        microphone.reset();
        microphoneDevice = nullptr;
    }
    if (microphoneInput)
        microphoneInput->stop();
    microphoneThroughServer = false;
    microphoneBuffer.clear();
    currentMicrophone.clear();

    const QAudioDevice device = wantedMicrophone();
    if (device.isNull()) {
        warning(QStringLiteral("Микрофон недоступен — ожидаем подключения"));
        return;
    }

    microphoneFormat = device.preferredFormat();
    microphone = std::make_unique<QAudioSource>(device, microphoneFormat);
    microphone->setBufferSize(std::max(
        microphoneFormat.bytesForDuration(kMicrophoneBufferMs * 1000), kMinMicrophoneBuffer));
    connect(microphone.get(), &QAudioSource::stateChanged, this,
            &RecorderWorker::microphoneStateChanged);
    microphoneDevice = microphone->start();
    if (!microphoneDevice) {
        microphone->disconnect(this);
        microphone.reset();
        // Qt's audio layer gives up on the sound server for good when the
        // server is still down at its one reconnection attempt; the input is
        // then recorded through a server connection of our own instead.
        if (!startMicrophoneThroughServer(device.id())) {
            warning(QStringLiteral("Не удалось открыть микрофон"));
            return;
        }
    } else {
        connect(microphoneDevice, &QIODevice::readyRead, this, &RecorderWorker::readMicrophone);
    }

    currentMicrophone = device.id();
    lastMicrophoneData = steadyNowNs();
    // Like a source that starts, a microphone that opens lets the same
    // problem be reported again when it recurs.
    lastWarning.clear();
    const bool fallback = !settings.microphoneId.isEmpty() && settings.microphoneId != device.id();
    emit sourceChanged(QStringLiteral("Микрофон: ") + device.description(),
                       QJsonObject{
                           {QStringLiteral("microphone"), device.description()},
                           {QStringLiteral("id"), QString::fromUtf8(device.id())},
                           {QStringLiteral("fallback"), fallback},
                       });
}

bool RecorderWorker::startMicrophoneThroughServer(const QByteArray& id)
{
    if (!microphoneInput) {
        microphoneInput = makeCaptureBackend();
        connect(microphoneInput.get(), &CaptureBackend::block, this,
                [this](const AudioBlock& block) {
                    if (state != State::Recording)
                        return;
                    try {
                        mixer.push(Track::Microphone, block);
                    } catch (const std::exception& e) {
                        finish(QString::fromUtf8(e.what()));
                    }
                });
        connect(microphoneInput.get(), &CaptureBackend::failed, this, [this] {
            microphoneThroughServer = false;
            if (state != State::Recording)
                return;
            warning(QStringLiteral("Микрофон отключился — выбираем доступный микрофон"));
            currentMicrophone.clear();
        });
    }
    QString error;
    microphoneThroughServer = microphoneInput->startInput(QString::fromUtf8(id), error);
    return microphoneThroughServer;
}

void RecorderWorker::microphoneStateChanged()
{
    if (!microphone || state != State::Recording)
        return;
    if (microphone->state() == QAudio::StoppedState && microphone->error() != QAudio::NoError) {
        warning(QStringLiteral("Микрофон отключился — выбираем доступный микрофон"));
        currentMicrophone.clear();
    }
}

void RecorderWorker::readMicrophone()
{
    if (!microphoneDevice || state != State::Recording)
        return;
    const QByteArray arrived = microphoneDevice->readAll();
    if (!arrived.isEmpty())
        lastMicrophoneData = steadyNowNs();
    microphoneBuffer.append(arrived);

    const int bytes = sampleBytes(microphoneFormat.sampleFormat());
    const int channels = microphoneFormat.channelCount();
    const int frameBytes = bytes * channels;
    if (frameBytes <= 0 || microphoneFormat.sampleRate() <= 0) {
        // Nothing we can convert: never let it pile up.
        microphoneBuffer.clear();
        return;
    }
    const qsizetype frames = microphoneBuffer.size() / frameBytes;
    if (frames == 0)
        return;

    AudioBlock block;
    block.sampleRate = microphoneFormat.sampleRate();
    block.channels = channels;
    block.channelMask = 0;
    const qsizetype count = frames * channels;
    block.samples.resize(count);
    const char* data = microphoneBuffer.constData();
    float* out = block.samples.data();
    switch (microphoneFormat.sampleFormat()) {
    case QAudioFormat::UInt8:
        for (qsizetype i = 0; i < count; ++i)
            out[i] = (float(static_cast<quint8>(data[i])) - 128.0f) * 0.0078125f;
        break;
    case QAudioFormat::Int16:
        for (qsizetype i = 0; i < count; ++i) {
            qint16 value;
            std::memcpy(&value, data + i * 2, 2);
            out[i] = float(value) * 3.0517578125e-5f;
        }
        break;
    case QAudioFormat::Int32:
        for (qsizetype i = 0; i < count; ++i) {
            qint32 value;
            std::memcpy(&value, data + i * 4, 4);
            out[i] = static_cast<float>(double(value) * 4.656612873077393e-10);
        }
        break;
    default:
        std::memcpy(out, data, static_cast<size_t>(count) * sizeof(float));
        break;
    }
    microphoneBuffer.remove(0, frames * frameBytes);
    block.timestamp = steadyNowNs() - frames * kSecondNs / block.sampleRate;

    try {
        mixer.push(Track::Microphone, block);
    } catch (const std::exception& e) {
        finish(QString::fromUtf8(e.what()));
    }
}

} // namespace tb
