#include "recorder/recorderworker.h"

#include "capture/capturebackend.h"
#include "core/callfiles.h"
#include "core/engine.h"
#include "core/filesync.h"
#include "core/recording.h"
#include "core/steadyclock.h"
#include "media/encoder.h"
#include "media/peaksfile.h"
#include "recorder/resolvesource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QStorageInfo>

#include <algorithm>
#include <exception>

namespace tb {

namespace {

constexpr int kTickMs = 20;
// The timeline is rendered as far as every open stream has placed its audio,
// so a crash loses only what is still on its way. A side that delivers
// nothing holds the rest back by at most the render lag: this much at first,
constexpr qint64 kRenderLagNs = 250'000'000;
// and more once this machine has delivered audio later than that, up to what
// a stream can be behind at all: its stamps go back at most the capture's
// latency cap (0.5 s), plus a batch and a tick.
constexpr qint64 kMaxRenderLagNs = 600'000'000;
// Kept behind the slowest stream at any time: a stream that opens on a side
// whose other streams deliver begins a block or so before where they have
// reached, and a stamp may jitter by about as much.
constexpr qint64 kStandingHoldNs = 20'000'000;
// Added to what was seen arriving late, so that the next block late by
// about as much still finds its place.
constexpr qint64 kLateMarginNs = 10'000'000;
// A render this much later than the tick before it means that this process
// stood still (swapped out, stopped, starved), the capture with it.
constexpr qint64 kOwnStallNs = 100'000'000;
// What the mixer can hold beside the longest render lag; a longer stall
// is the backlog that ends the call, as before.
constexpr qint64 kMaxStallWaitNs = kEngineCapacitySeconds * kNsPerSecond - kNsPerSecond;
// The mixer holds the engine's capacity: a render further behind than that
// would read frames it has already overwritten.
constexpr qint64 kMaxBacklogFrames = kEngineCapacityFrames;
constexpr int kMaxReadFrames = 4800;
constexpr qint64 kMinFreeBytes = 1048576;
// Audio that starts this much later than the audio before it ended follows
// frames the server never delivered; shorter steps are stamping jitter.
constexpr qint64 kGapNs = 200'000'000;
// At the end of a stretch, audio may still be on its way by up to the
// largest stream latency we accept.
constexpr qint64 kTrailingGapNs = kGapNs + 500'000'000;
// A pause takes everything up to its moment: the streams' audio of the last
// few tens of milliseconds before it is still on its way, and is waited for
// at most this long.
constexpr qint64 kPauseDrainNs = 200'000'000;
// Recorded time after which a call that has heard nothing at all says so.
constexpr qint64 kSilentCallFrames = 5 * kEngineRate;

// The mixer is plain C++ and reports in the program's source language; its
// messages are listed here so that they are translated like the worker's own.
[[maybe_unused]] constexpr const char* kMixerMessages[] = {
    QT_TRANSLATE_NOOP("tb::RecorderWorker", "Не удалось создать преобразователь частоты"),
    QT_TRANSLATE_NOOP("tb::RecorderWorker", "Ошибка преобразования аудио"),
    QT_TRANSLATE_NOOP("tb::RecorderWorker", "Не удалось включить подавление эха и шума"),
};

QString noServerText()
{
    return RecorderWorker::tr("Нет связи с аудиосервером — ожидаем подключения");
}

QString microphoneGoneText()
{
    return RecorderWorker::tr("Микрофон отключился — выбираем доступный микрофон");
}

QString noMicrophoneText()
{
    return RecorderWorker::tr("Микрофон недоступен — ожидаем подключения");
}

QString microphoneFailedText()
{
    return RecorderWorker::tr("Не удалось открыть микрофон");
}

QString nothingHeardText()
{
    return RecorderWorker::tr("Звук не поступает ни от микрофона, ни от собеседника");
}

QString nothingRecordedText()
{
    return RecorderWorker::tr("Запись пуста: ни микрофон, ни собеседник не передали звука");
}

QString sideName(Track track)
{
    return track == Track::Microphone ? QStringLiteral("microphone") : QStringLiteral("system");
}

const Device* findDevice(const QList<Device>& devices, const QString& id)
{
    const Device* found = nullptr;
    for (const Device& device : devices) {
        if (device.id == id)
            found = &device;
    }
    return found;
}

} // namespace

RecorderWorker::RecorderWorker() : peaks(std::make_unique<PeaksFile>()), timer(new QTimer(this))
{
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(kTickMs);
    connect(timer, &QTimer::timeout, this, &RecorderWorker::tick);
    // On the worker's own thread once it runs there: the backend belongs to
    // the thread that makes it.
    QMetaObject::invokeMethod(this, &RecorderWorker::prepareCapture, Qt::QueuedConnection);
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
    if (tracksEncoder)
        tracksEncoder->abort();
    tracksEncoder.reset();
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
    pauseDraining = false;
    finishing = false;
    keepPartName = false;
    anyAudio = false;
    silenceReported = false;
    lastWarning.clear();
    lastMicrophoneWarning.clear();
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
    if (settings.separateTracks)
        startTracks(startedAt);
    // Peaks are a convenience: a call is recorded without them, and its
    // waveform is then decoded.
    QString peaksError;
    if (!peaks->open(PeaksFile::pathFor(partPath), peaksError))
        QFile::remove(PeaksFile::pathFor(partPath));

    prepareCapture();

    const qint64 t0 = steadyNowNs();
    timelineStart = t0;
    mixer.reset(t0);
    mixer.setCompressionEnabled(settings.compressionEnabled);
    // Without the microphone there is nothing to clean.
    if (settings.microphoneEnabled) {
        QString echoError;
        if (!mixer.setEchoProcessing(settings.echoCancellation, settings.noiseSuppression,
                                     echoError))
            emit sourceChanged(echoError,
                               QJsonObject{{QStringLiteral("warning"), echoError},
                                           {QStringLiteral("event"), QStringLiteral("echo")}});
    } else {
        QString unused;
        mixer.setEchoProcessing(false, false, unused);
    }
    heardUntil.fill(0);
    // What this machine's delivery taught holds for the whole call.
    renderLagNs = kRenderLagNs;
    lateHoldNs = kStandingHoldNs;
    lastRenderNs = 0;
    stallCreditNs = 0;
    lastRefresh = lastProgress = t0;

    setState(State::Recording);
    emit began(startedAt);
    refreshSources();
    // A failure inside the first source check may already have ended it.
    if (state == State::Recording)
        timer->start();
}

void RecorderWorker::prepareCapture()
{
    // One connection to the server serves every recording of this worker,
    // so a call started after the first has the server's state at once.
    if (backend)
        return;
    backend = makeCaptureBackend();
    connect(backend.get(), &CaptureBackend::block, this,
            [this](const AudioBlock& block) { accept(Track::OtherSide, block); });
    connect(backend.get(), &CaptureBackend::inputBlock, this,
            [this](const AudioBlock& block) { accept(Track::Microphone, block); });
    connect(backend.get(), &CaptureBackend::failed, this, [this] {
        currentSource.clear();
        currentMicrophone.clear();
        if (state == State::Recording)
            serverUnreachable();
    });
    connect(backend.get(), &CaptureBackend::streamChanged, this, &RecorderWorker::streamChanged);
    // Devices that come and go are followed as soon as the server says so,
    // not only at the once-a-second check.
    connect(backend.get(), &CaptureBackend::catalogChanged, this, &RecorderWorker::refreshSources);
    // The outputs' monitors flow from now on, not from the first call: a
    // monitor opened cold may hear nothing for seconds.
    backend->keepOutputsWarm(true);
}

void RecorderWorker::startTracks(const QDateTime& startedAt)
{
    tracksBroken = false;
    tracksPartPath = tracksPathFor(partPath);
    tracksEncoder = std::make_unique<Encoder>();
    // Only noted: the encoder must not be dropped inside its own signal.
    connect(tracksEncoder.get(), &Encoder::failed, this,
            [this](const QString& message) { tracksFailed(message); });
    QString error;
    if (!tracksEncoder->start(tracksPartPath, settings.format, startedAt, error, 2))
        tracksFailed(error);
}

void RecorderWorker::tracksFailed(const QString& message)
{
    if (tracksBroken)
        return;
    tracksBroken = true;
    const QString text = tr("Не удалось сохранить стороны раздельно: %1").arg(message);
    emit sourceChanged(text, QJsonObject{{QStringLiteral("warning"), text},
                                         {QStringLiteral("event"), QStringLiteral("tracks")}});
}

void RecorderWorker::finishTracks(bool keep, const QString& finalCallPath)
{
    if (!tracksEncoder)
        return;
    QString error;
    if (!tracksEncoder->finish(error) && !tracksBroken)
        tracksFailed(error.isEmpty() ? tr("Не удалось завершить файл") : error);
    tracksEncoder.reset();
    // What was written before a failure is still both sides of the call so
    // far; it follows the call's file wherever that goes.
    if (keep && QFileInfo::exists(tracksPartPath)) {
        const QString finalPath = tracksPathFor(finalCallPath);
        if (QFile::rename(tracksPartPath, finalPath)) {
            QString ignored;
            syncParentDirectory(finalPath, ignored);
        }
    }
}

void RecorderWorker::mark(const QString& text)
{
    qint64 frames = framesBeforePause;
    if (state == State::Recording)
        frames += std::max<qint64>(0, nsToFrames(steadyNowNs() - timelineStart));
    else if (state != State::Paused)
        return;
    emit marked(framesToMs(frames), text);
}

void RecorderWorker::accept(Track track, const AudioBlock& block)
{
    const bool wanted = state == State::Recording || (state == State::Paused && pauseDraining);
    if (!wanted || block.channels <= 0 || block.sampleRate <= 0)
        return;
    anyAudio = true;
    const qint64 frames = block.samples.size() / block.channels;
    qint64& until = heardUntil[static_cast<size_t>(track)];
    if (until != 0 && block.timestamp - until > kGapNs && gapsCounted(track))
        reportGap(track, until, block.timestamp - until);
    until = std::max(until, block.timestamp + frames * kNsPerSecond / block.sampleRate);
    const qint64 renderedNs = timelineStart + framesToNs(mixer.taken());
    const qint64 lateBefore = mixer.lateFrames(track);
    try {
        mixer.push(track, block);
    } catch (const std::exception& e) {
        finish(tr(e.what()));
        return;
    }
    // The next tick renders what this block brought: rendering at every
    // batch as well halves the wait but costs the recorder thread a seventh
    // more CPU.
    if (mixer.lateFrames(track) > lateBefore)
        waitLonger(renderedNs, block.timestamp);
}

void RecorderWorker::waitLonger(qint64 renderedNs, qint64 stampNs)
{
    // Audio from before the call's start has no place whatever the wait.
    const qint64 start = std::max(stampNs, timelineStart);
    const qint64 lateness = renderedNs - start;
    const qint64 delay = steadyNowNs() - start;
    // Later than any stream can be means a stall, whose audio is lost anyway.
    if (lateness <= 0 || delay >= kMaxRenderLagNs)
        return;
    if (renderedAtFloor) {
        // The render stopped waiting for this side too early: its audio
        // takes this long to arrive.
        renderLagNs = std::min(kMaxRenderLagNs, std::max(renderLagNs, delay + kLateMarginNs));
    } else {
        // It followed the other streams too closely.
        lateHoldNs = std::min(kRenderLagNs, std::max(lateHoldNs, lateness + kLateMarginNs));
    }
}

qint64 RecorderWorker::renderTarget(qint64 nowNs)
{
    const qint64 elapsedNs = nowNs - timelineStart;
    if (elapsedNs <= 0)
        return 0;
    const qint64 now = nsToFrames(elapsedNs);
    // After this process stood still, the server still holds what the
    // streams captured meanwhile, and the capture thread, which stood still
    // too, has yet to read it: the wait for a side that delivers nothing
    // starts again from here rather than from before the stall, which
    // would write that audio as silence and drop it when it comes.
    const qint64 sinceRenderNs = lastRenderNs != 0 ? nowNs - lastRenderNs : 0;
    lastRenderNs = nowNs;
    if (sinceRenderNs > kOwnStallNs) {
        const qint64 waited = stallCreditNs + sinceRenderNs - kTickMs * kNsPerMs;
        stallCreditNs = waited <= kMaxStallWaitNs ? waited : 0;
    } else {
        stallCreditNs = std::max<qint64>(0, stallCreditNs - sinceRenderNs);
    }
    const qint64 usualFloor = std::max<qint64>(0, nsToFrames(elapsedNs - renderLagNs));
    const qint64 floor = std::max<qint64>(0, nsToFrames(elapsedNs - renderLagNs - stallCreditNs));
    const std::optional<qint64> placed = placedByOpenSides();
    // The microphone's cleaning takes the tracks' frames a little ahead of
    // those it renders; they must have come by then too.
    const qint64 followed =
        placed ? std::min(now, *placed) - nsToFrames(lateHoldNs) - mixer.lookahead() : floor;
    // Caught up, or waited for as long again as the stall: the usual wait.
    if (followed >= usualFloor)
        stallCreditNs = 0;
    renderedAtFloor = followed <= floor;
    return std::clamp(followed, floor, now);
}

bool RecorderWorker::gapsCounted(Track track) const
{
    // An application's streams legitimately stop while it plays nothing.
    return track == Track::Microphone ? settings.microphoneEnabled
                                      : settings.source.kind != SourceKind::Application;
}

qint64 RecorderWorker::recordingMs(qint64 steadyNs) const
{
    return framesToMs(framesBeforePause) + std::max<qint64>(0, steadyNs - timelineStart) / kNsPerMs;
}

void RecorderWorker::reportGap(Track track, qint64 fromNs, qint64 lengthNs)
{
    const qint64 lengthMs = lengthNs / kNsPerMs;
    const QString side = track == Track::Microphone ? tr("микрофон") : tr("собеседник");
    emit sourceChanged(tr("Пропуск звука (%1): %2 с записаны тишиной")
                           .arg(side)
                           .arg(double(lengthMs) / double(kMsPerSecond), 0, 'f', 1),
                       QJsonObject{
                           {QStringLiteral("event"), QStringLiteral("gap")},
                           {QStringLiteral("side"), sideName(track)},
                           {QStringLiteral("startMs"), recordingMs(fromNs)},
                           {QStringLiteral("lengthMs"), lengthMs},
                       });
}

void RecorderWorker::checkTrailingGaps()
{
    const qint64 now = steadyNowNs();
    for (Track track : {Track::Microphone, Track::OtherSide}) {
        qint64& until = heardUntil[static_cast<size_t>(track)];
        if (until != 0 && now - until > kTrailingGapNs && gapsCounted(track)) {
            reportGap(track, until, now - until);
            until = now;
        }
    }
}

void RecorderWorker::streamChanged(Track track, const QString& reason)
{
    if (state != State::Recording)
        return;
    const bool microphoneSide = track == Track::Microphone;
    const QString name = microphoneSide ? currentMicrophoneName : currentSourceName;
    emit sourceChanged(
        (microphoneSide ? tr("Микрофон: ") : tr("Источник: ")) + name + QStringLiteral(" — ") +
            reason,
        QJsonObject{
            {QStringLiteral("event"), QStringLiteral("stream")},
            {QStringLiteral("side"), sideName(track)},
            {QStringLiteral("source"), microphoneSide ? currentMicrophone : currentSource},
            {QStringLiteral("reason"), reason},
        });
}

void RecorderWorker::tick()
{
    if (state == State::Paused && pauseDraining)
        completePause(false);
    if (state != State::Recording)
        return;
    render(false);
    if (state != State::Recording)
        return;

    const qint64 now = steadyNowNs();
    emit levels(mixer.level(Track::Microphone), mixer.level(Track::OtherSide));

    if (!anyAudio && !silenceReported && framesBeforePause + mixer.position() > kSilentCallFrames) {
        silenceReported = true;
        emit sourceChanged(nothingHeardText(),
                           QJsonObject{{QStringLiteral("warning"), nothingHeardText()},
                                       {QStringLiteral("side"), QStringLiteral("both")}});
    }

    if (now - lastProgress > kNsPerSecond - 1) {
        lastProgress = now;
        emit progress(framesToMs(mixer.position() + framesBeforePause));
        peaks->flush();
        const QStorageInfo storage(QFileInfo(partPath).absoluteDir());
        if (storage.isValid() && storage.bytesAvailable() < kMinFreeBytes) {
            finish(tr("На диске закончилось свободное место"));
            return;
        }
    }
    if (now - lastRefresh > kNsPerSecond - 1) {
        lastRefresh = now;
        refreshSources();
    }
}

void RecorderWorker::render(bool final)
{
    const qint64 now = steadyNowNs();
    // At the end everything up to now is written; nothing more is coming.
    renderTo(final ? std::max<qint64>(0, nsToFrames(now - timelineStart)) : renderTarget(now));
}

std::optional<qint64> RecorderWorker::placedByOpenSides() const
{
    // Only the streams this worker has open are waited for; a side without
    // one has nothing on its way.
    std::optional<qint64> placed;
    if (!currentSource.isEmpty())
        placed = mixer.placedUntil(Track::OtherSide);
    if (settings.microphoneEnabled && !currentMicrophone.isEmpty()) {
        const qint64 microphone = mixer.placedUntil(Track::Microphone);
        placed = placed ? std::min(*placed, microphone) : microphone;
    }
    return placed;
}

void RecorderWorker::renderTo(qint64 target)
{
    // Only this thread can fall behind like this: the server's stalls are
    // silence on the timeline, never a backlog.
    if (target - mixer.position() > kMaxBacklogFrames) {
        finish(tr("Обработка звука отстала более чем на 4 секунды"));
        return;
    }
    QList<float> sides;
    while (mixer.position() < target) {
        const int frames =
            static_cast<int>(std::min<qint64>(target - mixer.position(), kMaxReadFrames));
        const bool withSides = tracksEncoder && !tracksBroken;
        const QList<float> samples = withSides ? mixer.read(frames, sides) : mixer.read(frames);
        QString error;
        if (!encoder || !encoder->write(samples, error)) {
            finish(error);
            return;
        }
        if (withSides && !tracksEncoder->write(sides, error))
            tracksFailed(error);
        if (!peaks->append(samples, error)) {
            const QString broken = peaks->path();
            peaks->close(error);
            QFile::remove(broken);
        }
    }
}

void RecorderWorker::pause()
{
    if (state != State::Recording)
        return;
    if (backend)
        backend->deliverPending();
    checkTrailingGaps();
    const qint64 now = steadyNowNs();
    // The time stops now; the stretch is written once its audio is in.
    pauseFrame = std::max<qint64>(mixer.position(), nsToFrames(now - timelineStart));
    pauseDeadlineNs = now + kPauseDrainNs;
    pauseDraining = true;
    framesBeforePause += pauseFrame;
    setState(State::Paused);
    // The streams stay open and what they bring after the pause's moment is
    // dropped: a stream opened anew at the resume would hear nothing for its
    // first tens of milliseconds. The call's own program holds the
    // microphone meanwhile anyway.
    emit progress(framesToMs(framesBeforePause));
    emit levels(0.0f, 0.0f);
    completePause(false);
}

void RecorderWorker::completePause(bool now)
{
    if (!pauseDraining)
        return;
    const std::optional<qint64> placed = placedByOpenSides();
    if (!now && placed && *placed < pauseFrame && steadyNowNs() < pauseDeadlineNs)
        return;
    if (backend)
        backend->deliverPending();
    pauseDraining = false;
    renderTo(pauseFrame);
}

void RecorderWorker::resume()
{
    if (state != State::Paused)
        return;
    completePause(true);
    // Writing the stretch before the pause may have failed the recording.
    if (state != State::Paused)
        return;
    const qint64 t = steadyNowNs();
    timelineStart = t;
    mixer.reset(t);
    heardUntil.fill(0);
    lastRenderNs = 0;
    stallCreditNs = 0;
    setState(State::Recording);
    refreshSources();
}

void RecorderWorker::stop()
{
    if (state != State::Recording && state != State::Paused)
        return;
    finish(QString());
}

void RecorderWorker::stopKeepingPart()
{
    keepPartName = true;
    stop();
}

void RecorderWorker::stopDevices()
{
    if (backend) {
        backend->stop();
        backend->stopInput();
    }
    currentSource.clear();
    currentMicrophone.clear();
}

void RecorderWorker::warning(const QString& text, Side side)
{
    QString& last = side == Side::Microphone ? lastMicrophoneWarning : lastWarning;
    if (text == last)
        return;
    last = text;
    QJsonObject details{{QStringLiteral("warning"), text}};
    if (side == Side::Microphone)
        details.insert(QStringLiteral("side"), QStringLiteral("microphone"));
    emit sourceChanged(text, details);
}

void RecorderWorker::serverUnreachable()
{
    // One report for both sides: they are lost for the same reason.
    const bool microphoneToo = settings.microphoneEnabled;
    if (lastWarning == noServerText() &&
        (!microphoneToo || lastMicrophoneWarning == noServerText()))
        return;
    lastWarning = noServerText();
    if (microphoneToo)
        lastMicrophoneWarning = noServerText();
    emit sourceChanged(noServerText(), QJsonObject{{QStringLiteral("warning"), noServerText()},
                                                   {QStringLiteral("side"),
                                                    microphoneToo ? QStringLiteral("both")
                                                                  : QStringLiteral("system")}});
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
        if (backend)
            backend->deliverPending();
        checkTrailingGaps();
        render(true);
    } else if (state == State::Paused && reason.isEmpty()) {
        completePause(true);
    }
    pauseDraining = false;
    if (reason.isEmpty())
        reason = pendingError;

    qint64 frames = framesBeforePause;
    if (state == State::Recording)
        frames += mixer.position();

    setState(State::Finalizing);
    stopDevices();
    if (!anyAudio)
        emit sourceChanged(nothingRecordedText(),
                           QJsonObject{{QStringLiteral("warning"), nothingRecordedText()},
                                       {QStringLiteral("event"), QStringLiteral("empty")}});

    if (encoder) {
        QString message;
        if (!encoder->finish(message) && reason.isEmpty())
            reason = message.isEmpty() ? tr("Не удалось завершить файл") : message;
        encoder.reset();
    }
    const QString peaksPath = peaks->path();
    QString peaksError;
    const bool peaksKept = peaks->isOpen() && peaks->close(peaksError);

    QString path = partPath;
    if (reason.isEmpty() && keepPartName) {
        // The file is complete and flushed; only its name stays behind, and
        // its peaks stay beside it under the matching name.
        QString ignored;
        syncParentDirectory(partPath, ignored);
    } else if (reason.isEmpty()) {
        const QString finalPath =
            partPath.left(partPath.size() - QLatin1String(kPartSuffix).size());
        if (QFile::rename(partPath, finalPath)) {
            path = finalPath;
            // Peaks that cannot follow would describe a file that is gone.
            const QString finalPeaks = PeaksFile::pathFor(finalPath);
            QFile::remove(finalPeaks);
            if (!peaksKept || !QFile::rename(peaksPath, finalPeaks)) {
                if (!peaksPath.isEmpty())
                    QFile::remove(peaksPath);
            }
            // The file itself was flushed by the encoder; its new name lives in
            // the folder, which a power cut would otherwise take back to ".part".
            QString ignored;
            syncParentDirectory(finalPath, ignored);
        } else {
            reason = tr("Не удалось завершить сохранение файла");
        }
    }

    // A call that failed keeps its ".part", and so do its sides, for the
    // journal to recover together.
    finishTracks(reason.isEmpty(), path);

    setState(reason.isEmpty() ? State::Idle : State::Failed);
    emit completed(path, framesToMs(frames), reason);
    finishing = false;
}

void RecorderWorker::refreshSources()
{
    if (!backend || state != State::Recording)
        return;
    const Catalog catalog = backend->catalog();
    if (!catalog.connected) {
        // The catalog's own change brings us back here once it is reached.
        serverUnreachable();
        return;
    }
    refreshOtherSide(catalog);
    // Capture may have failed the recording from inside the calls above.
    if (state != State::Recording || !settings.microphoneEnabled)
        return;
    refreshMicrophone(catalog);
}

void RecorderWorker::refreshOtherSide(const Catalog& catalog)
{
    const QString target = resolveSource(settings.source, catalog);
    if (!target.isEmpty() && target == currentSource)
        return;
    const QString previous = currentSource;
    backend->stop();
    currentSource.clear();
    QString error;
    if (target.isEmpty()) {
        warning(settings.source.kind == SourceKind::Application
                    ? tr("Ожидаем аудиопоток выбранного приложения")
                    : tr("Нет устройства вывода — ожидаем подключения"));
        return;
    }
    if (!backend->start(settings.source, target, error)) {
        warning(error);
        return;
    }
    currentSource = target;
    lastWarning.clear();
    const QList<Device>& devices =
        settings.source.kind == SourceKind::Application ? catalog.applications : catalog.outputs;
    const Device* device = findDevice(devices, target);
    currentSourceName = device ? device->name : target;
    const bool fallback =
        settings.source.kind == SourceKind::OutputDevice && target != settings.source.id;
    const QString description =
        (fallback ? tr("Системное устройство: ") : tr("Источник: ")) + currentSourceName;
    emit sourceChanged(description, QJsonObject{
                                        {QStringLiteral("from"), previous},
                                        {QStringLiteral("to"), target},
                                        {QStringLiteral("preferred"), settings.source.id},
                                        {QStringLiteral("fallback"), fallback},
                                    });
}

void RecorderWorker::refreshMicrophone(const Catalog& catalog)
{
    if (!currentMicrophone.isEmpty() && !findDevice(catalog.inputs, currentMicrophone)) {
        backend->stopInput();
        currentMicrophone.clear();
        warning(microphoneGoneText(), Side::Microphone);
    }
    // The chosen microphone, else the server's default source, else any.
    const Device* wanted = nullptr;
    if (!settings.microphoneId.isEmpty())
        wanted = findDevice(catalog.inputs, QString::fromUtf8(settings.microphoneId));
    if (!wanted)
        wanted = findDevice(catalog.inputs, catalog.defaultInput);
    if (!wanted && !catalog.inputs.isEmpty())
        wanted = &catalog.inputs.first();
    if (!wanted) {
        warning(noMicrophoneText(), Side::Microphone);
        return;
    }
    if (wanted->id == currentMicrophone)
        return;

    backend->stopInput();
    currentMicrophone.clear();
    QString error;
    if (!backend->startInput(wanted->id, error)) {
        warning(microphoneFailedText(), Side::Microphone);
        return;
    }
    currentMicrophone = wanted->id;
    currentMicrophoneName = wanted->name;
    // Like a source that starts, a microphone that opens lets the same
    // problem be reported again when it recurs.
    lastMicrophoneWarning.clear();
    const bool fallback =
        !settings.microphoneId.isEmpty() && QString::fromUtf8(settings.microphoneId) != wanted->id;
    emit sourceChanged(tr("Микрофон: ") + wanted->name,
                       QJsonObject{
                           {QStringLiteral("microphone"), wanted->name},
                           {QStringLiteral("id"), wanted->id},
                           {QStringLiteral("fallback"), fallback},
                       });
}

} // namespace tb
