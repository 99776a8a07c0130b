/*
 * Hands a finished call to the user's command and brings the result back through files named after
 * the call's id. run() writes a JSON description and a copy of the command line, then starts a
 * detached shell that leaves a result file when the command ends. The folder watcher, or the
 * constructor for results left from earlier, leads to collect(), which turns result files into
 * outcomes, and store() writes them to the library as "hook" events. The two halves share nothing
 * but the folder, so a later process can pick an outcome up.
 */
#include "app/aftercallcommand.h"

#include "app/fatalguard.h"
#include "core/recordingstatus.h"
#include "library/library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>

#include <stdexcept>

namespace tb {

namespace {

constexpr auto kResultSuffix = ".result";
constexpr auto kCommandSuffix = ".command";
constexpr auto kJsonSuffix = ".json";
constexpr auto kShell = "/bin/sh";
// Used as the exit status when the files could not be written or the shell not started, and when a
// result file does not open with a number.
constexpr int kFailedToStart = -1;

// $1 the outcome file, $2 the JSON file, the rest the user's command as
// split by Tembrel: "$@" hands it on word for word, with no shell between.
// The outcome appears whole (written aside, then moved) or not at all.
constexpr auto kSupervisor = R"sh(result=$1
json=$2
shift 2
"$@" </dev/null >/dev/null 2>"$result.err"
status=$?
{ printf '%s\n' "$status"; tail -n 20 "$result.err"; } >"$result.tmp"
mv -f "$result.tmp" "$result"
rm -f "$result.err" "$json"
)sh";

QJsonObject recordingJson(const Recording& call)
{
    return QJsonObject{
        {QStringLiteral("id"), call.id},
        {QStringLiteral("title"), call.title},
        {QStringLiteral("path"), call.path},
        {QStringLiteral("format"), call.format},
        {QStringLiteral("timezone"), call.timezone},
        {QStringLiteral("status"), recordingStatusToText(call.status)},
        {QStringLiteral("started"), call.started.toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("ended"), call.ended.toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("durationMs"), call.durationMs},
        {QStringLiteral("details"), call.details},
    };
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    // QSaveFile writes aside and renames on commit(), so a failed open, a short write or a failed
    // commit leaves no half-written file under the final name.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

} // namespace

AfterCallCommand::AfterCallCommand(Library& store, const QString& where, QObject* parent)
    : QObject(parent), library(store), folder(where)
{
    // The folder must exist before addPath(), since the watcher refuses a path that is not there.
    QDir().mkpath(folder);
    watcher.addPath(folder);
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, guarded([this] { collect(); }));
    // What commands finished while no Tembrel ran.
    collect();
}

QStringList AfterCallCommand::expand(const QStringList& arguments, const Recording& call,
                                     const QString& jsonPath)
{
    // Rounded to the nearest second: 1499 ms gives 1 and 1500 ms gives 2.
    const QString seconds =
        QString::number(qRound64(static_cast<double>(call.durationMs) / 1000.0));
    QStringList expanded;
    for (const QString& argument : arguments) {
        QString out;
        for (qsizetype i = 0; i < argument.size(); ++i) {
            const QChar c = argument.at(i);
            // A percent sign that ends the argument has no code after it and is kept, so "100%"
            // stays "100%".
            if (c != QLatin1Char('%') || i + 1 == argument.size()) {
                out += c;
                continue;
            }
            const QChar code = argument.at(i + 1);
            if (code == QLatin1Char('f'))
                out += call.path;
            else if (code == QLatin1Char('t'))
                out += call.title;
            else if (code == QLatin1Char('d'))
                out += seconds;
            else if (code == QLatin1Char('j'))
                out += jsonPath;
            else if (code == QLatin1Char('%'))
                out += QLatin1Char('%');
            else {
                // Not ours: left as written.
                out += c;
                // Only the percent sign is consumed here; the next character goes through the loop
                // as ordinary text, so "%x" comes out as "%x".
                continue;
            }
            // Skips the code just used. In "%%f" this jumps over the second percent sign, so the f
            // stays plain text and the result is "%f", not the path.
            ++i;
        }
        expanded << out;
    }
    return expanded;
}

void AfterCallCommand::run(const QString& command, const Recording& call)
{
    // Split before the placeholders are replaced, so a title or path with spaces stays inside one
    // argument.
    const QStringList words = QProcess::splitCommand(command);
    if (words.isEmpty() || call.id.isEmpty())
        return;
    const QDir dir(folder);
    const QString result = dir.filePath(call.id + QLatin1String(kResultSuffix));
    const QString json = dir.filePath(call.id + QLatin1String(kJsonSuffix));
    const QString started = dir.filePath(call.id + QLatin1String(kCommandSuffix));

    QJsonObject outcome{{QStringLiteral("command"), command}};
    const QJsonObject record{{QStringLiteral("recording"), recordingJson(call)},
                             {QStringLiteral("events"), library.events(call.id)}};
    // After -c and the script, sh takes the next word as $0, so the name here makes result $1 and
    // json $2, as the script expects.
    QStringList arguments{QStringLiteral("-c"), QLatin1String(kSupervisor),
                          QStringLiteral("tembrel-after-call"), result, json};
    arguments << expand(words, call, json);
    // The folder of the call, where a command that names files relative to
    // "here" would look for them.
    const QString workingDir = QFileInfo(call.path).absolutePath();
    // Both files must be in place before the shell starts: the command may read the JSON, and
    // collect() takes the command line from the other file, perhaps in a later run.
    if (!writeFile(json, QJsonDocument(record).toJson()) ||
        !writeFile(started, QJsonDocument(outcome).toJson(QJsonDocument::Compact))) {
        outcome.insert(QStringLiteral("status"), kFailedToStart);
        outcome.insert(
            QStringLiteral("stderr"),
            tr("Не удалось записать файлы для команды в %1").arg(QDir::toNativeSeparators(folder)));
        QFile::remove(json);
        QFile::remove(started);
        store(call.id, outcome);
        return;
    }
    if (!QProcess::startDetached(QLatin1String(kShell), arguments, workingDir)) {
        outcome.insert(QStringLiteral("status"), kFailedToStart);
        outcome.insert(QStringLiteral("stderr"),
                       tr("Не удалось запустить %1").arg(QLatin1String(kShell)));
        QFile::remove(json);
        QFile::remove(started);
        store(call.id, outcome);
    }
}

void AfterCallCommand::collect()
{
    const QDir dir(folder);
    // The pattern must match the whole name, so the supervisor's ".result.tmp" and ".result.err"
    // files are passed over until the final move.
    const QStringList done =
        dir.entryList({QStringLiteral("*") + QLatin1String(kResultSuffix)}, QDir::Files);
    for (const QString& name : done) {
        const QString id = name.left(name.size() - qsizetype(qstrlen(kResultSuffix)));
        QFile result(dir.filePath(name));
        if (!result.open(QIODevice::ReadOnly))
            continue;
        const QStringList lines = QString::fromUtf8(result.readAll()).split(QLatin1Char('\n'));
        result.close();

        QJsonObject outcome;
        QFile started(dir.filePath(id + QLatin1String(kCommandSuffix)));
        if (started.open(QIODevice::ReadOnly))
            outcome = QJsonDocument::fromJson(started.readAll()).object();
        bool numeric = false;
        // The first line is the exit status and the rest is error text: a file with the lines "3"
        // and "no disk" gives status 3 and one error line, once the empty piece after the last
        // line break is dropped.
        const int status = lines.value(0).trimmed().toInt(&numeric);
        outcome.insert(QStringLiteral("status"), numeric ? status : kFailedToStart);
        QStringList errors = lines.mid(1);
        while (!errors.isEmpty() && errors.constLast().isEmpty())
            errors.removeLast();
        outcome.insert(QStringLiteral("stderr"),
                       errors.mid(std::max<qsizetype>(0, errors.size() - kErrorLines))
                           .join(QLatin1Char('\n')));
        // Gone first: an outcome that cannot be stored must not come back at
        // every start.
        QFile::remove(result.fileName());
        QFile::remove(started.fileName());
        store(id, outcome);
    }
}

void AfterCallCommand::store(const QString& id, const QJsonObject& outcome)
{
    try {
        library.event(id, QStringLiteral("hook"), outcome);
    } catch (const std::runtime_error&) {
        // The call was deleted while its command ran; its outcome has no
        // journal to go to.
        return;
    }
    emit stored(id);
}

} // namespace tb
