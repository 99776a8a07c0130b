#pragma once

#include "core/audioblock.h"
#include "core/catalog.h"
#include "core/engine.h"
#include "core/settings.h"
#include "core/state.h"
#include "recorder/timelinemixer.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <memory>
#include <optional>

namespace tb {

class CaptureBackend;
class Encoder;
class PeaksFile;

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
    // Marks the moment now heard in the call, at its place in the file.
    void mark(const QString& text);
    // Ends the call like stop() but leaves the file under its .part name:
    // the program is going down while the library cannot record the new
    // name, and the next start recovers the file from its old one.
    void stopKeepingPart();

signals:
    void stateChanged(tb::State state);
    void began(const QDateTime& startedAt);
    void progress(qint64 durationMs);
    void levels(float microphone, float system);
    void sourceChanged(const QString& description, const QJsonObject& details);
    void completed(const QString& path, qint64 durationMs, const QString& error);
    void marked(qint64 positionMs, const QString& text);

private:
    enum class Side { System, Microphone };

    // The connection to the sound server, made once for the worker's life.
    void prepareCapture();
    void tick();
    void render(bool final);
    void renderTo(qint64 target);
    // How far every side with an open stream has placed its audio; none
    // without one.
    std::optional<qint64> placedByOpenSides() const;
    // Writes the stretch before a pause once its audio is in, or `now`.
    void completePause(bool now);
    // Where the next render ends; notes whether the lag bound set it.
    qint64 renderTarget(qint64 nowNs);
    void waitLonger(qint64 renderedNs, qint64 stampNs);
    void finish(const QString& error);
    void setState(State next);
    void stopDevices();
    void warning(const QString& text, Side side = Side::System);
    void serverUnreachable();
    void startTracks(const QDateTime& startedAt);
    void tracksFailed(const QString& message);
    void finishTracks(bool keep, const QString& finalCallPath);

    void refreshSources();
    void refreshOtherSide(const Catalog& catalog);
    void refreshMicrophone(const Catalog& catalog);
    void accept(Track track, const AudioBlock& block);
    void streamChanged(Track track, const QString& reason);
    void reportGap(Track track, qint64 fromNs, qint64 lengthNs);
    void checkTrailingGaps();
    bool gapsCounted(Track track) const;
    qint64 recordingMs(qint64 steadyNs) const;

    State state = State::Idle;
    Settings settings;
    QString partPath;
    QString currentSource;
    QString currentSourceName;
    QString lastWarning;
    QString lastMicrophoneWarning;
    QString pendingError;
    QString currentMicrophone;
    QString currentMicrophoneName;
    std::unique_ptr<CaptureBackend> backend;
    std::unique_ptr<Encoder> encoder;
    // Both sides apart, when the settings ask for them; a failure here costs
    // that file only, never the call.
    std::unique_ptr<Encoder> tracksEncoder;
    QString tracksPartPath;
    bool tracksBroken = false;
    std::unique_ptr<PeaksFile> peaks;
    QTimer* timer = nullptr;
    TimelineMixer mixer;
    qint64 timelineStart = 0;
    qint64 framesBeforePause = 0;
    // A pause's stretch still waiting for its last audio, up to pauseFrame.
    bool pauseDraining = false;
    qint64 pauseFrame = 0;
    qint64 pauseDeadlineNs = 0;
    qint64 lastRefresh = 0;
    qint64 lastProgress = 0;
    // Where each track's audio has reached on the steady clock in this
    // stretch (0 before its first block): a block that starts well after it
    // follows frames the server never delivered.
    std::array<qint64, 2> heardUntil{};
    // How long the render waits for a side that delivers nothing, and how
    // far it stays behind the slowest stream; both grow in a call whose
    // blocks arrive after their place was read.
    qint64 renderLagNs = 0;
    qint64 lateHoldNs = 0;
    bool renderedAtFloor = false;
    // When the render last ran, and how much longer it waits for the sides
    // since this process last stood still.
    qint64 lastRenderNs = 0;
    qint64 stallCreditNs = 0;
    bool keepPartName = false;
    bool anyAudio = false;
    bool silenceReported = false;
    bool finishing = false;
};

} // namespace tb
