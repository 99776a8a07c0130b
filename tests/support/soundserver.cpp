/*
 * Runs a private sound server for a test through a script, and changes and inspects it by running
 * command-line clients against it. Socket address, runtime folder and pid files all derive from
 * `dir`, so start() or shared() has to come before the calls that talk to the server. Those calls
 * block until their tool ends, and kind() picks the way where the two servers differ. Tones and
 * recordings are child processes that keep running and belong to the caller. An object that
 * started its server stops it in the destructor; one from shared() leaves it running.
 */
#include "tests/support/soundserver.h"

#include "tests/support/testpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <cmath>

#include <signal.h>

namespace tb::test {

namespace {
constexpr int kScriptTimeoutMs = 30000;
// Holds for pacmd and pw-cli as well; a tool that runs past it counts as failed.
constexpr int kPactlTimeoutMs = 10000;
// Latency asked of parec, for the reference recordings and for the held microphone alike.
constexpr int kReferenceMs = 20;
// A player with only 20 ms queued runs dry now and then on a loaded machine,
// on either server (pipewire-pulse serves its clients from a thread that is
// not real-time; pacat itself may wait that long for the processor), and the
// tone has holes before anything records it.
constexpr int kPlayerMs = 100;

} // namespace

SoundServer::~SoundServer()
{
    // Runs before the members are destroyed, so the script still finds the scratch folder in
    // place.
    if (owned)
        stop();
}

SoundServer::Kind SoundServer::kind()
{
    // Depends on the environment and not on an object, so it can be asked before any server is
    // started.
    return onPipeWire() ? Kind::PipeWire : Kind::PulseAudio;
}

std::unique_ptr<SoundServer> SoundServer::shared()
{
    // `owned` stays false, which keeps the destructor away from the shared server. PULSE_SERVER of
    // this process is not touched either; the tools get the address from clientEnvironment().
    auto server = std::make_unique<SoundServer>();
    server->dir = qEnvironmentVariable("TEMBREL_TEST_SERVER_DIR");
    return server;
}

bool SoundServer::runScript(const QString& command, QString& error) const
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TEMBREL_TEST_KEEPALIVE"),
               keepAlive ? QStringLiteral("1") : QStringLiteral("0"));
    process.setProcessEnvironment(env);
    process.start(soundServerScript(), {command, dir});
    // A script that cannot be run, takes too long or exits with another code than 0 is a failure
    // alike. The error is what it wrote to standard error, which may be nothing.
    if (!process.waitForFinished(kScriptTimeoutMs) || process.exitCode() != 0) {
        error = QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    return true;
}

bool SoundServer::start(const QString& directory, QString& error)
{
    // Made absolute because the address and the tools' folders are built from it, and a relative
    // path would depend on each process's working folder.
    dir = QFileInfo(directory).absoluteFilePath();
    // Set before the script runs, so that a start that fails half way is still cleaned up by the
    // destructor.
    owned = true;
    if (!runScript(QStringLiteral("start"), error))
        return false;
    qputenv("PULSE_SERVER", address().toUtf8());
    return true;
}

bool SoundServer::startInScratchFolder(QString& error)
{
    scratch = std::make_unique<QTemporaryDir>();
    if (!scratch->isValid()) {
        error = scratch->errorString();
        return false;
    }
    // Set before start(), so that the script inherits it; testRoot() then puts the tone files in
    // this folder too.
    qputenv("TEMBREL_TEST_ROOT", scratch->path().toUtf8());
    return start(QDir(scratch->path()).filePath(QStringLiteral("server")), error);
}

bool SoundServer::stop()
{
    QString error;
    return runScript(QStringLiteral("stop"), error);
}

bool SoundServer::kill()
{
    QString error;
    return runScript(QStringLiteral("kill"), error);
}

bool SoundServer::restart(QString& error)
{
    // The result is dropped, since after kill() there may be nothing left to stop. The folder
    // stays the same, so address() and PULSE_SERVER hold for the new server.
    stop();
    return runScript(QStringLiteral("start"), error);
}

QProcessEnvironment SoundServer::clientEnvironment() const
{
    // Names this object's server outright, so the tools reach it even when PULSE_SERVER of the
    // process points at another one.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), address());
    return env;
}

QString SoundServer::pactl(const QStringList& arguments, bool* ok) const
{
    QProcess process;
    process.setProcessEnvironment(clientEnvironment());
    process.start(QStringLiteral("pactl"), arguments);
    const bool done = process.waitForFinished(kPactlTimeoutMs) && process.exitCode() == 0;
    if (ok)
        *ok = done;
    // Returned on failure too, so a caller that must tell an empty list from a failed one has to
    // pass `ok`.
    return QString::fromUtf8(process.readAllStandardOutput());
}

bool SoundServer::setDefaultSink(const QString& name) const
{
    bool ok = false;
    pactl({QStringLiteral("set-default-sink"), name}, &ok);
    return ok;
}

QList<QStringList> SoundServer::listShort(const QString& what, bool* ok) const
{
    QList<QStringList> rows;
    const QString text = pactl({QStringLiteral("list"), QStringLiteral("short"), what}, ok);
    // The newline that ends the output leaves a last row with one empty field, which is why
    // callers check size() before they read a field.
    for (const QString& line : text.split(QLatin1Char('\n')))
        rows << line.split(QLatin1Char('\t'));
    return rows;
}

bool SoundServer::unloadSink(const QString& name) const
{
    bool ok = false;
    const QList<QStringList> modules = listShort(QStringLiteral("modules"), &ok);
    if (!ok)
        return false;
    // Compared with whole words of the module's arguments, so that "sink_name=usb" does not match
    // a sink called "usb2".
    const QString needle = QStringLiteral("sink_name=") + name;
    for (const QStringList& fields : modules) {
        if (fields.size() >= 3 && fields.at(1) == QLatin1String("module-null-sink") &&
            fields.at(2).split(QLatin1Char(' ')).contains(needle)) {
            // The first field is the module's number. It picks this one sink, while the module's
            // name is shared by all null sinks.
            pactl({QStringLiteral("unload-module"), fields.at(0)}, &ok);
            return ok;
        }
    }
    // A sink that is not there is a failure, not a success with nothing to do.
    return false;
}

bool SoundServer::loadSink(const QString& name, const QString& description, int channels) const
{
    bool ok = false;
    // The server splits a module's arguments at spaces and nothing is quoted here, so name and
    // description must each be a single word.
    pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
           QStringLiteral("sink_name=") + name, QStringLiteral("rate=%1").arg(kEngineRate),
           QStringLiteral("channels=%1").arg(channels),
           QStringLiteral("sink_properties=device.description=") + description},
          &ok);
    return ok;
}

bool SoundServer::unloadMicrophone() const
{
    bool ok = false;
    // Goes by the module's type alone: the first remapped source is taken for the microphone,
    // whatever it is called.
    for (const QStringList& fields : listShort(QStringLiteral("modules"))) {
        if (fields.size() >= 2 && fields.at(1) == QLatin1String("module-remap-source")) {
            pactl({QStringLiteral("unload-module"), fields.at(0)}, &ok);
            return ok;
        }
    }
    return false;
}

bool SoundServer::loadMicrophone() const
{
    bool ok = false;
    // The microphone is the monitor of the feed sink under another name, so what is played into
    // that sink is heard on it. The feed sink must be loaded first.
    pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
           QStringLiteral("source_name=") + QLatin1String(kMicrophone),
           QStringLiteral("master=") + QLatin1String(kMicFeed) + QStringLiteral(".monitor"),
           QStringLiteral("channels=1"),
           QStringLiteral("source_properties=device.description=Виртуальный_микрофон")},
          &ok);
    if (ok)
        pactl({QStringLiteral("set-default-source"), QLatin1String(kMicrophone)}, &ok);
    // False can also mean that the source was loaded but did not become the default.
    return ok;
}

bool SoundServer::cli(const QStringList& commands) const
{
    if (kind() == Kind::PipeWire) {
        // No command socket there: each line as a pactl command, which
        // knows the same verbs and words, one connection each.
        for (const QString& command : commands) {
            bool ok = false;
            // Split at spaces with no regard for quotes, so no argument may contain one. The first
            // failure ends the run, and the commands before it stay done.
            pactl(command.split(QLatin1Char(' '), Qt::SkipEmptyParts), &ok);
            if (!ok)
                return false;
        }
        return true;
    }
    QProcess process;
    QProcessEnvironment env = clientEnvironment();
    // pacmd finds the server's socket and pid file in its runtime folder.
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), dir + QStringLiteral("/run/pulse"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("pacmd"), QStringList());
    if (!process.waitForStarted(kPactlTimeoutMs))
        return false;
    process.write((commands.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    // pacmd reads commands until its input ends; left open, it would wait for more and the wait
    // below would run out.
    process.closeWriteChannel();
    // The exit code alone does not decide: "failed" anywhere in the reply makes the whole batch a
    // failure.
    return process.waitForFinished(kPactlTimeoutMs) && process.exitCode() == 0 &&
           !QString::fromUtf8(process.readAllStandardOutput())
                .contains(QLatin1String("failed"), Qt::CaseInsensitive);
}

bool SoundServer::pipewireCli(const QStringList& arguments) const
{
    QProcess process;
    QProcessEnvironment env = clientEnvironment();
    // The client looks for the daemon's socket in these folders. PIPEWIRE_REMOTE could name
    // another daemon, so a value inherited from the desktop must not get through.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir + QStringLiteral("/run"));
    env.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), dir + QStringLiteral("/run"));
    env.remove(QStringLiteral("PIPEWIRE_REMOTE"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("pw-cli"), arguments);
    return process.waitForFinished(kPactlTimeoutMs) && process.exitCode() == 0;
}

// Reads the long listing entry by entry and collects both a kill command and a node id for each
// match, then uses the set that fits the server. Returns -1 when the listing fails, 0 when nothing
// matches or a kill fails, otherwise the number of streams ended.
int SoundServer::killRecordStreams(const QString& applicationName) const
{
    bool ok = false;
    const QString listing = pactl({QStringLiteral("list"), QStringLiteral("source-outputs")}, &ok);
    if (!ok)
        return -1;
    QStringList commands;
    QStringList nodes;
    QString index;
    QString node;
    bool match = false;
    // An entry is settled only when the next one begins, so the order of its name and its object
    // id does not matter. At the first heading `match` is still false and nothing is added.
    const auto endOfEntry = [&] {
        if (match) {
            commands << QStringLiteral("kill-source-output ") + index;
            nodes << node;
        }
        match = false;
        node.clear();
    };
    static const QRegularExpression objectId(QStringLiteral("^object\\.id = \"(\\d+)\"$"));
    for (const QString& raw : listing.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1String("Source Output #"))) {
            endOfEntry();
            // The heading is 15 characters long, so "Source Output #42" gives "42".
            index = line.mid(15);
        } else if (line == QStringLiteral("application.name = \"%1\"").arg(applicationName)) {
            match = true;
        } else if (const auto found = objectId.match(line); found.hasMatch()) {
            node = found.captured(1);
        }
    }
    // The last entry has no heading after it to settle it.
    endOfEntry();
    if (commands.isEmpty())
        return 0;
    if (kind() == Kind::PipeWire) {
        // pipewire-pulse has no command socket: its streams are nodes of
        // the daemon, destroyed there as the server itself would.
        for (const QString& id : std::as_const(nodes)) {
            if (id.isEmpty() || !pipewireCli({QStringLiteral("destroy"), id}))
                return 0;
        }
        return int(nodes.size());
    }
    if (!cli(commands))
        return 0;
    return int(commands.size());
}

QStringList SoundServer::sinkInputsOf(const QString& applicationName) const
{
    bool ok = false;
    const QString listing = pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")}, &ok);
    QStringList result;
    QString index;
    for (const QString& raw : listing.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        // The number holds for the property lines below it: "Sink Input #7" and then the
        // application's name adds "7" to the result.
        if (line.startsWith(QLatin1String("Sink Input #")))
            index = line.mid(12);
        else if (line == QStringLiteral("application.name = \"%1\"").arg(applicationName))
            result << index;
    }
    // A failed listing is not told apart from one without such streams.
    return result;
}

bool SoundServer::moveSinkInputs(const QString& applicationName, const QString& sink) const
{
    // By the sink's number: pipewire-pulse takes a move by name for a stream
    // whose own target already has that name (it played there before the
    // card went) as no move at all, and leaves it where it is.
    bool ok = false;
    QString target;
    for (const QStringList& fields : listShort(QStringLiteral("sinks"), &ok)) {
        if (fields.size() > 1 && fields.at(1) == sink)
            target = fields.at(0);
    }
    // Taken once. Streams opened later are not moved, and one that ends during the wait keeps the
    // count short until the limit is reached.
    const QStringList indices = sinkInputsOf(applicationName);
    if (!ok || target.isEmpty() || indices.isEmpty())
        return false;
    // A sink loaded a moment before may not take a stream yet on
    // pipewire-pulse: the move is then answered and not made, and is asked
    // again until the server lists the stream on the sink.
    constexpr int kMoveLimitMs = 5000;
    constexpr int kMoveRetryMs = 250;
    constexpr unsigned long kPollMs = 20;
    QElapsedTimer clock;
    clock.start();
    // Lets the first round ask at once: 0 - (-250) is 250, which is just enough.
    qint64 askedAt = -kMoveRetryMs;
    // Looked at once a round, so slow pactl runs can carry the wait past the limit.
    while (clock.elapsed() < kMoveLimitMs) {
        if (clock.elapsed() - askedAt >= kMoveRetryMs) {
            askedAt = clock.elapsed();
            for (const QString& index : indices)
                pactl({QStringLiteral("move-sink-input"), index, target});
        }
        int placed = 0;
        // A row begins with the stream's number and then its sink's number, so both can be
        // compared as text with what was read above.
        for (const QStringList& fields : listShort(QStringLiteral("sink-inputs"))) {
            if (fields.size() > 1 && indices.contains(fields.at(0)) && fields.at(1) == target)
                ++placed;
        }
        if (placed == indices.size())
            return true;
        // What the caller listens to meanwhile is heard when it comes.
        QCoreApplication::processEvents();
        QThread::msleep(kPollMs);
    }
    return false;
}

bool SoundServer::recreateSink(const QString& name, const QString& description) const
{
    bool ok = false;
    const QString needle = QStringLiteral("sink_name=") + name;
    for (const QStringList& fields : listShort(QStringLiteral("modules"))) {
        if (fields.size() >= 3 && fields.at(1) == QLatin1String("module-null-sink") &&
            fields.at(2).split(QLatin1Char(' ')).contains(needle)) {
            if (kind() == Kind::PipeWire) {
                // No command socket there: one pactl after the other, still
                // within a few milliseconds.
                pactl({QStringLiteral("unload-module"), fields.at(0)}, &ok);
                if (ok)
                    pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                           QStringLiteral("sink_name=") + name,
                           QStringLiteral("rate=%1").arg(kEngineRate),
                           QStringLiteral("sink_properties=device.description=") + description},
                          &ok);
                // The default is set last, as the name stands for nothing until the sink is back;
                // while it was gone the server had to use another.
                return ok && setDefaultSink(name);
            }
            return cli({QStringLiteral("unload-module ") + fields.at(0),
                        QStringLiteral("load-module module-null-sink sink_name=%1 rate=48000 "
                                       "sink_properties=device.description=%2")
                            .arg(name, description),
                        QStringLiteral("set-default-sink ") + name});
        }
    }
    return false;
}

bool SoundServer::freeze(bool frozen) const
{
    QFile pidFile(dir + QStringLiteral("/server.pid"));
    if (!pidFile.open(QIODevice::ReadOnly))
        return false;
    // Text that is not a number becomes 0, which the loop below refuses.
    QList<pid_t> pids{static_cast<pid_t>(pidFile.readAll().trimmed().toLongLong())};
    if (kind() == Kind::PipeWire) {
        // The daemon behind pipewire-pulse hangs with it (the bus and the
        // session manager are not the sound server).
        QFile daemons(dir + QStringLiteral("/daemons.pids"));
        if (!daemons.open(QIODevice::ReadOnly))
            return false;
        const QList<QByteArray> lines = daemons.readAll().split('\n');
        // Counted from 0, so this is the second line: of 100, 200 and 300 on three lines, the
        // daemon is 200.
        constexpr int kDaemonLine = 1;
        if (lines.size() <= kDaemonLine)
            return false;
        pids.append(static_cast<pid_t>(lines.at(kDaemonLine).trimmed().toLongLong()));
    }
    for (const pid_t pid : std::as_const(pids)) {
        // A pid of 0 or below would signal whole process groups, the test's own for 0. The leading
        // :: is needed because the bare name finds SoundServer::kill().
        if (pid <= 0 || ::kill(pid, frozen ? SIGSTOP : SIGCONT) != 0)
            return false;
    }
    return true;
}

QString writeToneFile(const ToneSpec& tone)
{
    // The name carries the values that shape the samples, so equal tones share one file and a new
    // field that alters the sound has to be added here. 440 Hz at 0.5 for 2 seconds, rate 48000,
    // one channel, gives tone-440-0.5-2-48000-1.f32.
    const QString path = QDir(testRoot())
                             .filePath(QStringLiteral("tone-%1-%2-%3-%4-%5.f32")
                                           .arg(tone.frequency)
                                           .arg(tone.amplitude)
                                           .arg(tone.seconds)
                                           .arg(tone.sampleRate)
                                           .arg(tone.channels));
    if (QFileInfo::exists(path))
        return path;
    const qint64 frames = static_cast<qint64>(tone.seconds * tone.sampleRate);
    QByteArray data;
    // For that tone, 2 * 48000 = 96000 frames of one 4-byte float, 384000 bytes.
    data.resize(frames * tone.channels * static_cast<qint64>(sizeof(float)));
    auto* out = reinterpret_cast<float*>(data.data());
    for (qint64 i = 0; i < frames; ++i) {
        const float value = static_cast<float>(
            tone.amplitude * std::sin(2.0 * M_PI * tone.frequency * double(i) / tone.sampleRate));
        // Channels are interleaved, and each carries the same value.
        for (int c = 0; c < tone.channels; ++c)
            *out++ = value;
    }
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(data);
    return path;
}

std::unique_ptr<QProcess> SoundServer::playTone(const ToneSpec& tone) const
{
    std::unique_ptr<QProcess> process(new QProcess);
    process->setProcessEnvironment(clientEnvironment());
    process->setProgram(QStringLiteral("pacat"));
    QStringList arguments{QStringLiteral("--playback"),
                          QStringLiteral("--raw"),
                          QStringLiteral("--format=float32le"),
                          QStringLiteral("--rate=%1").arg(tone.sampleRate),
                          QStringLiteral("--channels=%1").arg(tone.channels),
                          QStringLiteral("--device=") + tone.sink,
                          QStringLiteral("--property=application.name=") + tone.applicationName,
                          QStringLiteral("--property=application.process.binary=") + tone.binary};
    // Without this option pacat settles its buffering itself.
    if (!tone.defaultBuffers)
        arguments << QStringLiteral("--latency-msec=%1").arg(kPlayerMs);
    arguments << writeToneFile(tone);
    process->setArguments(arguments);
    process->start();
    // A player that could not start is still returned; the caller can tell from the process's
    // state.
    process->waitForStarted();
    return std::unique_ptr<QProcess>(process.release());
}

bool SoundServer::recordMonitor(QProcess& process, const QString& sink, int channels) const
{
    return recordSource(process, sink + QStringLiteral(".monitor"), channels);
}

bool SoundServer::recordSource(QProcess& process, const QString& source, int channels,
                               const QStringList& options) const
{
    process.setProcessEnvironment(clientEnvironment());
    // The samples go to the process's standard output, where the caller collects them, for
    // instance for firstChannel().
    process.start(QStringLiteral("parec"),
                  QStringList{QStringLiteral("--device=") + source,
                              QStringLiteral("--format=float32le"),
                              QStringLiteral("--rate=%1").arg(kEngineRate),
                              QStringLiteral("--channels=%1").arg(channels),
                              QStringLiteral("--latency-msec=%1").arg(kReferenceMs),
                              QStringLiteral("--client-name=reference")} +
                      options);
    // True means that parec runs, not that any sound has arrived yet.
    return process.waitForStarted();
}

std::unique_ptr<QProcess> SoundServer::holdMicrophone() const
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(clientEnvironment());
    // Otherwise QProcess would keep all the recorded sound in memory for as long as the call
    // lasts.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(QStringLiteral("parec"),
                   {QStringLiteral("--device=") + QLatin1String(kMicrophone),
                    QStringLiteral("--latency-msec=%1").arg(kReferenceMs),
                    QStringLiteral("--client-name=call")});
    process->waitForStarted();
    return process;
}

QList<float> SoundServer::firstChannel(const QByteArray& raw, int channels)
{
    QList<float> samples;
    const auto* frames = reinterpret_cast<const float*>(raw.constData());
    const qsizetype values = raw.size() / qsizetype(sizeof(float));
    // Stops before a frame that is cut off at the end: 28 bytes in two channels are 7 floats, so
    // indices 0, 2 and 4 are taken and 6 is not. `channels` must be at least 1, or the loop would
    // not advance.
    for (qsizetype i = 0; i + channels - 1 < values; i += channels)
        samples << frames[i];
    return samples;
}

} // namespace tb::test
