/*
 * Runs real shell scripts through AfterCallCommand and compares what they received, and what the
 * library keeps as a "hook" event, with what was asked for. Each case gets its own library and
 * work folder from fresh(), inserts a call, runs a command for it and mostly waits for the stored
 * signal before it looks at the event. The executable has a second role: started with kHostFlag it
 * runs one command and quits, which lets a case watch a command whose starter is gone. That case
 * talks to its script through files instead of signals.
 */
#include "app/aftercallcommand.h"
#include "library/library.h"
#include "tests/support/mediafiles.h"
#include "tests/support/testpaths.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QUuid>
#include <QtTest>

#include <memory>

using namespace tb;
using namespace tb::test;

namespace {

// An upper bound for each wait on a process; the waits end as soon as their condition holds.
constexpr int kDeadlineMs = 30000;
constexpr auto kHostFlag = "--run-after-call";

QString libraryFile(const QString& dataDir)
{
    return QDir(dataDir).filePath(QStringLiteral("library.sqlite3"));
}

QString hookFolder(const QString& dataDir)
{
    return QDir(dataDir).filePath(QStringLiteral("after-call"));
}

// Fills in a finished call by hand. No audio is written at its path, so the commands here can use
// the path only as text.
Recording readyCall(const QString& folder, const QString& title)
{
    Recording call;
    call.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    call.title = title;
    call.path = QDir(folder).filePath(QStringLiteral("call.opus"));
    call.format = QStringLiteral("opus");
    call.timezone = QStringLiteral("UTC");
    call.status = RecordingStatus::Ready;
    call.started = QDateTime::currentDateTimeUtc().addSecs(-3);
    call.ended = QDateTime::currentDateTimeUtc();
    call.durationMs = 2600;
    return call;
}

// Gives the details of the first "hook" event in the order the library lists them, or an empty
// object when there is none. The cases use that empty object as proof that no outcome has been
// stored.
QJsonObject hookEvent(const Library& library, const QString& id)
{
    const QJsonArray events = library.events(id);
    for (const QJsonValue& event : events) {
        if (event.toObject().value(QStringLiteral("kind")).toString() == QLatin1String("hook"))
            return event.toObject().value(QStringLiteral("details")).toObject();
    }
    return {};
}

// Stands in for a Tembrel that starts the command for the last call of its
// library and quits at once.
int runAndQuit(const QString& dataDir, const QString& command)
{
    Library library(libraryFile(dataDir));
    AfterCallCommand afterCall(library, hookFolder(dataDir));
    // The data folder must hold the call already: value(0) on an empty list would hand over a
    // default Recording. The event loop is never started, so this returns without waiting for the
    // command.
    afterCall.run(command, library.list(QString(), QDate()).value(0));
    return 0;
}

} // namespace

// The command after a call, with real processes: what it is handed, what is
// kept of its outcome, and that it outlives the program that started it.
class AfterCallCommandTest : public QObject
{
    Q_OBJECT

    QString dataDir;
    QString work;
    std::unique_ptr<Library> library;
    // Goes up with each fresh(), so data rows of one test function get separate folders too: data1
    // and work1, then data2 and work2.
    int counter = 0;

    // A fresh library and folder for each case.
    void fresh()
    {
        library.reset();
        ++counter;
        dataDir = QDir(testRoot()).filePath(QStringLiteral("data%1").arg(counter));
        work = QDir(testRoot()).filePath(QStringLiteral("work%1").arg(counter));
        QVERIFY(QDir().mkpath(dataDir));
        QVERIFY(QDir().mkpath(work));
        library = std::make_unique<Library>(libraryFile(dataDir));
    }

    // The path of the written script, or an empty string when it could not be written.
    QString script(const QString& name, const QByteArray& body)
    {
        const QString path = QDir(work).filePath(name);
        return writeScript(path, body) ? path : QString();
    }

    // Keeps a path with a space, such as that of "record args.sh", one word of the command.
    static QString quoted(const QString& path)
    {
        return QLatin1Char('"') + path + QLatin1Char('"');
    }

private slots:
    void argumentsReachTheCommandWordForWord()
    {
        fresh();
        // Shell syntax in the title must reach the command as text.
        const QString title = QStringLiteral("Планёрка; $(touch %1/pwned) 'a b'").arg(work);
        Recording call = readyCall(work, title);
        library->insert(call);
        // Stored before the run, so that the JSON record has an event to carry.
        library->event(call.id, QStringLiteral("pause"), QJsonObject());
        // The arguments are written with a NUL after each, which keeps spaces and quotes intact,
        // and get their final name only when complete. The fourth argument is the JSON file; it is
        // copied because the original is gone from the folder after the run.
        const QString recorder =
            script(QStringLiteral("record args.sh"),
                   QByteArrayLiteral("out=$(dirname \"$0\")\n"
                                     "printf '%s\\0' \"$@\" >\"$out/args.tmp\"\n"
                                     "cp \"$4\" \"$out/record.json\"\n"
                                     "pwd >\"$out/pwd\"\n"
                                     "mv \"$out/args.tmp\" \"$out/args\""));
        QVERIFY(!recorder.isEmpty());

        AfterCallCommand afterCall(*library, hookFolder(dataDir));
        QSignalSpy stored(&afterCall, &AfterCallCommand::stored);
        // Six words must come out: the path, the title as one word despite its spaces, the
        // seconds, the JSON file, "100%" from the doubled sign, and the unknown %x unchanged.
        afterCall.run(quoted(recorder) + QStringLiteral(" %f \"%t\" %d %j 100%% %x"), call);
        // The wait keeps the event loop turning, which the signal may need to arrive.
        QTRY_COMPARE_WITH_TIMEOUT(stored.size(), 1, kDeadlineMs);
        QCOMPARE(stored.at(0).at(0).toString(), call.id);

        const QStringList arguments = readArguments(QDir(work).filePath(QStringLiteral("args")));
        QCOMPARE(arguments.size(), 6);
        QCOMPARE(arguments.at(0), call.path);
        QCOMPARE(arguments.at(1), title);
        // 2600 ms rounded to whole seconds is 3; cut down it would be 2 and fail here.
        QCOMPARE(arguments.at(2), QStringLiteral("3"));
        QVERIFY(arguments.at(3).endsWith(QStringLiteral(".json")));
        QCOMPARE(arguments.at(4), QStringLiteral("100%"));
        QCOMPARE(arguments.at(5), QStringLiteral("%x"));
        // The title's $(touch …) names this very file, so it would exist had a shell expanded the
        // title.
        QVERIFY(!QFile::exists(QDir(work).filePath(QStringLiteral("pwned"))));

        QFile pwd(QDir(work).filePath(QStringLiteral("pwd")));
        QVERIFY(pwd.open(QIODevice::ReadOnly));
        // The command runs in the folder of the recording. Both sides are made canonical, as a
        // symbolic link in the path could make them differ as text.
        QCOMPARE(QDir(QString::fromUtf8(pwd.readAll()).trimmed()).canonicalPath(),
                 QDir(work).canonicalPath());

        QFile json(QDir(work).filePath(QStringLiteral("record.json")));
        QVERIFY(json.open(QIODevice::ReadOnly));
        const QJsonObject record = QJsonDocument::fromJson(json.readAll()).object();
        const QJsonObject recording = record.value(QStringLiteral("recording")).toObject();
        QCOMPARE(recording.value(QStringLiteral("id")).toString(), call.id);
        QCOMPARE(recording.value(QStringLiteral("title")).toString(), title);
        QCOMPARE(recording.value(QStringLiteral("path")).toString(), call.path);
        QCOMPARE(recording.value(QStringLiteral("status")).toString(), QStringLiteral("ready"));
        QCOMPARE(recording.value(QStringLiteral("durationMs")).toInteger(), 2600);
        const QJsonArray events = record.value(QStringLiteral("events")).toArray();
        // Only the pause: the record is written before the command's own outcome becomes an event.
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.at(0).toObject().value(QStringLiteral("kind")).toString(),
                 QStringLiteral("pause"));
        // Handed over and cleaned up: nothing is left behind in the folder.
        QTRY_COMPARE(QDir(hookFolder(dataDir)).entryList(QDir::Files | QDir::Hidden),
                     QStringList());

        const QJsonObject outcome = hookEvent(*library, call.id);
        // A missing status reads as -100 and so cannot pass for a successful 0.
        QCOMPARE(outcome.value(QStringLiteral("status")).toInt(-100), 0);
        QCOMPARE(outcome.value(QStringLiteral("stderr")).toString(), QString());
        QVERIFY(outcome.value(QStringLiteral("command")).toString().contains(recorder));
    }

    void failureKeepsStatusAndLastLines_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::newRow("exits with an error") << QStringLiteral("fails") << 3;
        // 127 is what a POSIX shell returns for a command it cannot find.
        QTest::newRow("not found") << QStringLiteral("missing") << 127;
    }

    void failureKeepsStatusAndLastLines()
    {
        QFETCH(QString, kind);
        QFETCH(int, status);
        fresh();
        const Recording call = readyCall(work, QStringLiteral("Созвон"));
        library->insert(call);
        QString command;
        if (kind == QLatin1String("fails")) {
            // Writes 30 lines to standard error, then one to standard output, which must not turn
            // up among the kept lines.
            command = quoted(script(QStringLiteral("fails.sh"),
                                    QByteArrayLiteral("i=1\n"
                                                      "while [ $i -le 30 ]; do\n"
                                                      "  echo \"строка $i\" >&2\n"
                                                      "  i=$((i + 1))\n"
                                                      "done\n"
                                                      "echo not an error\n"
                                                      "exit 3"))) +
                      QStringLiteral(" %f");
        } else {
            command = QDir(work).filePath(QStringLiteral("no-such-tool")) + QStringLiteral(" %f");
        }

        AfterCallCommand afterCall(*library, hookFolder(dataDir));
        QSignalSpy stored(&afterCall, &AfterCallCommand::stored);
        afterCall.run(command, call);
        QTRY_COMPARE_WITH_TIMEOUT(stored.size(), 1, kDeadlineMs);
        const QJsonObject outcome = hookEvent(*library, call.id);
        QCOMPARE(outcome.value(QStringLiteral("status")).toInt(-100), status);
        // The command is kept as it was given, with %f not replaced.
        QCOMPARE(outcome.value(QStringLiteral("command")).toString(), command);
        const QStringList lines =
            outcome.value(QStringLiteral("stderr")).toString().split(QLatin1Char('\n'));
        if (kind == QLatin1String("fails")) {
            QCOMPARE(lines.size(), AfterCallCommand::kErrorLines);
            QCOMPARE(lines.constFirst(), QStringLiteral("строка 11"));
            QCOMPARE(lines.constLast(), QStringLiteral("строка 30"));
        } else {
            // The wording of the message depends on the system, so only the tool's name is looked
            // for.
            QVERIFY(lines.join(QLatin1Char('\n')).contains(QStringLiteral("no-such-tool")));
        }
    }

    void emptyCommandRunsNothing()
    {
        fresh();
        const Recording call = readyCall(work, QStringLiteral("Созвон"));
        library->insert(call);
        AfterCallCommand afterCall(*library, hookFolder(dataDir));
        // Blanks alone count as no command. A folder that was never created also lists as empty,
        // so the check below holds either way.
        afterCall.run(QStringLiteral("   "), call);
        QCOMPARE(QDir(hookFolder(dataDir)).entryList(QDir::Files | QDir::Hidden), QStringList());
        QVERIFY(hookEvent(*library, call.id).isEmpty());
    }

    // The program that started the command is gone before the command ends;
    // the outcome waits in the folder and the next start stores it.
    void outlivesTheProgramAndIsStoredAtTheNextStart()
    {
        fresh();
        const Recording call = readyCall(work, QStringLiteral("Созвон"));
        library->insert(call);
        const QString go = QDir(work).filePath(QStringLiteral("go"));
        const QString done = QDir(work).filePath(QStringLiteral("done"));
        // Waits for the file named first, at most 1200 times 0.05 s, about a minute, so a failed
        // case leaves no script running forever. Then it creates the second file and ends with
        // status 5.
        const QString waiter =
            script(QStringLiteral("waits.sh"),
                   QByteArrayLiteral(
                       "i=0\n"
                       "while [ ! -e \"$1\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); "
                       "done\n"
                       "touch \"$2\"\n"
                       "echo finished late >&2\n"
                       "exit 5"));
        const QString command =
            quoted(waiter) + QLatin1Char(' ') + quoted(go) + QLatin1Char(' ') + quoted(done);

        // Starts this same executable in its other role; main() sees the flag and calls
        // runAndQuit().
        QProcess host;
        host.start(QCoreApplication::applicationFilePath(),
                   {QLatin1String(kHostFlag), dataDir, command});
        QVERIFY(host.waitForFinished(kDeadlineMs));
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.exitCode(), 0);
        // The host has ended while the script still waits for its file, so the host did not wait
        // for the command.
        QVERIFY(!QFile::exists(done));

        // Opening for writing creates the empty file, and its existence is all the script looks
        // for.
        QFile signal(go);
        QVERIFY(signal.open(QIODevice::WriteOnly));
        signal.close();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(done), kDeadlineMs);
        const QString result =
            QDir(hookFolder(dataDir)).filePath(call.id + QStringLiteral(".result"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(result), kDeadlineMs);
        // The result lies in the folder, but no AfterCallCommand exists in this process yet to
        // move it into the library.
        QVERIFY(hookEvent(*library, call.id).isEmpty());

        // The constructor itself takes in the waiting result: the event is read right after it,
        // with no event loop run in between.
        AfterCallCommand nextStart(*library, hookFolder(dataDir));
        const QJsonObject outcome = hookEvent(*library, call.id);
        QCOMPARE(outcome.value(QStringLiteral("status")).toInt(-100), 5);
        QCOMPARE(outcome.value(QStringLiteral("stderr")).toString(),
                 QStringLiteral("finished late"));
        QCOMPARE(outcome.value(QStringLiteral("command")).toString(), command);
        // The supervisor cleans up right after it hands over the outcome.
        QTRY_COMPARE(QDir(hookFolder(dataDir)).entryList(QDir::Files | QDir::Hidden),
                     QStringList());
    }

    void cleanupTestCase() { library.reset(); }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Program name, flag, data folder and command make four. This has to come before
    // QTest::qExec(), which would read them as its own options.
    if (argc == 4 && qstrcmp(argv[1], kHostFlag) == 0)
        return runAndQuit(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    AfterCallCommandTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_aftercallcommand.moc"
