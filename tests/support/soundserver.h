#pragma once

#include "core/engine.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace tb::test {

// A tone played into a sink by a test "application" (a pacat process with the
// application properties we choose).
struct ToneSpec
{
    QString sink = QStringLiteral("tembrel_speakers");
    double frequency = 440.0;
    double amplitude = 0.5;
    double seconds = 60.0;
    QString applicationName = QStringLiteral("Тестовый звонок");
    QString binary = QStringLiteral("testcall");
    int sampleRate = kEngineRate;
    int channels = 1;
    // The player's own buffering, as most applications leave it (two seconds
    // on PulseAudio), instead of the rig's short one.
    bool defaultBuffers = false;
};

// One private sound server, either the shared one of the CTest fixture
// (shared()) or one a test starts and kills on its own (start()): PulseAudio,
// or pipewire-pulse when TEMBREL_TEST_SERVER_KIND says so.
class SoundServer
{
public:
    static constexpr auto kSpeakers = "tembrel_speakers";
    static constexpr auto kHeadset = "tembrel_headset";
    static constexpr auto kMicFeed = "tembrel_mic_feed";
    static constexpr auto kMicrophone = "tembrel_mic";

    enum class Kind { PulseAudio, PipeWire };
    // The kind every server of this test run is.
    static Kind kind();

    SoundServer() = default;
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // The fixture's server, named by TEMBREL_TEST_SERVER_DIR; not owned.
    static std::unique_ptr<SoundServer> shared();

    // Starts a server of our own in dir and points PULSE_SERVER of this
    // process at it. It is stopped by the destructor.
    bool start(const QString& dir, QString& error);
    // Without the rig's own small recorders on every monitor and on the
    // microphone, which keep idle null sinks rendering in short steps: a
    // server as a desktop has it. Takes effect at the next start.
    void setKeepAlive(bool on) { keepAlive = on; }
    // For programs that run outside run-isolated.sh (the benchmarks): makes a
    // temporary folder, points TEMBREL_TEST_ROOT at it and starts a server
    // inside. The folder goes with the server.
    bool startInScratchFolder(QString& error);
    QString scratchFolder() const { return scratch ? scratch->path() : QString(); }
    bool stop();
    // SIGKILL, as in a crash of the server.
    bool kill();
    bool restart(QString& error);

    QString address() const { return QStringLiteral("unix:") + dir + QStringLiteral("/native"); }
    QString directory() const { return dir; }

    // Runs pactl against this server; returns its standard output.
    QString pactl(const QStringList& arguments, bool* ok = nullptr) const;
    bool setDefaultSink(const QString& name) const;
    // A sound card unplugged and plugged back: unload a null sink and load an
    // equivalent one with the same name and description.
    bool unloadSink(const QString& name) const;
    bool loadSink(const QString& name, const QString& description, int channels = 2) const;
    bool unloadMicrophone() const;
    bool loadMicrophone() const;

    // Runs commands through the server's command-line socket (pacmd), all in
    // one connection, so they follow each other within milliseconds; on
    // pipewire-pulse, one pactl after the other.
    bool cli(const QStringList& commands) const;
    // Ends every record stream of the given client application, as the
    // server does when it drops a stream.
    int killRecordStreams(const QString& applicationName) const;
    // The server's numbers of the playback streams of a client application.
    QStringList sinkInputsOf(const QString& applicationName) const;
    // Moves every playback stream of a client application to a sink, as the
    // user does in the desktop's mixer, and waits until the server has them
    // there; false when it has none, or never places them.
    bool moveSinkInputs(const QString& applicationName, const QString& sink) const;
    // Unloads a null sink and loads it again under the same name at once.
    bool recreateSink(const QString& name, const QString& description) const;
    // SIGSTOP / SIGCONT of the server: a server that hangs and comes back.
    bool freeze(bool frozen) const;

    // Starts a player; the process is killed when the pointer goes.
    std::unique_ptr<QProcess> playTone(const ToneSpec& tone) const;
    // Starts the server's own recording of a sink's monitor (floats at the
    // engine's rate) in `process`: the reference a test holds the recorder
    // against, since a player that falls behind breaks its sound in both.
    bool recordMonitor(QProcess& process, const QString& sink, int channels) const;
    // The same of a source (the microphone), with more of parec's options.
    bool recordSource(QProcess& process, const QString& source, int channels,
                      const QStringList& options = {}) const;
    // A call program's own recording of the microphone, thrown away: during
    // a call the microphone already runs when the recorder joins it.
    std::unique_ptr<QProcess> holdMicrophone() const;
    // The first channel of what such a recording wrote.
    static QList<float> firstChannel(const QByteArray& raw, int channels);

private:
    // The rows of `pactl list short <what>`, each split into its fields.
    QList<QStringList> listShort(const QString& what, bool* ok = nullptr) const;
    bool runScript(const QString& command, QString& error) const;
    bool pipewireCli(const QStringList& arguments) const;
    QProcessEnvironment clientEnvironment() const;

    std::unique_ptr<QTemporaryDir> scratch;
    QString dir;
    bool owned = false;
    bool keepAlive = true;
};

// Writes tone samples (float32le) to a file and returns its path.
QString writeToneFile(const ToneSpec& tone);

} // namespace tb::test
