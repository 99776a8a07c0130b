/*
 * Exercises the SQLite store of recordings, events and markers through its public calls, and
 * checks the stored form through a second, independent connection. Tests work on paths of their
 * own inside one temporary folder, so rows do not carry over between them. A path is handed to
 * Library, which creates folder and schema, while RawDatabase reads or plants rows that Library
 * itself would not write. The binary can also start itself again in a mode that only opens a
 * library, which lets the folder permission case run without root's rights. Failures are expected
 * as std::runtime_error carrying SQLite's text.
 */
#include "library/library.h"
#include "tests/support/testpaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <stdexcept>
#include <unistd.h>

using namespace tb;

namespace {

// Set on a copy of this binary that only opens a library and reports how it
// went; the read-only-folder case needs it to run without root's rights.
constexpr auto kOpenOnlyVariable = "TB_LIBRARY_OPEN_ONLY";
// Serves as both user and group number, for setpriv when the copy is started and for chown when
// the files are handed over.
constexpr uid_t kNobody = 65534;

// Takes texts ending in Z, so the result is in UTC with milliseconds. The validity check is an
// assertion and vanishes in builds that define QT_NO_DEBUG, so callers should pass literals known
// to be good.
QDateTime utc(const QString& text)
{
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    Q_ASSERT(time.isValid());
    return time;
}

// The end is 60 seconds after the start, in step with the duration of 60000 ms. An invalid start
// gives an invalid end as well, which is how the row without a start is built. The zone is stored
// as plain text next to the start and need not name a real zone.
Recording makeRecording(const QString& id, const QString& title, const QDateTime& started,
                        const QString& zone = QStringLiteral("Europe/Moscow"),
                        const QString& status = QStringLiteral("ready"))
{
    Recording recording;
    recording.id = id;
    recording.title = title;
    recording.path = QStringLiteral("/music/%1.opus").arg(id);
    recording.format = QStringLiteral("opus");
    recording.timezone = zone;
    recording.status = recordingStatusFromText(status);
    recording.started = started;
    recording.ended = started.isValid() ? started.addSecs(60) : QDateTime();
    recording.durationMs = 60000;
    recording.details = QJsonObject{{QStringLiteral("source"), QStringLiteral("system")}};
    return recording;
}

// Keeps the order of the array, so a test can check the sequence of kinds and not just their
// presence.
QStringList eventKinds(const QJsonArray& events)
{
    QStringList kinds;
    for (const QJsonValue& event : events)
        kinds << event.toObject().value(QStringLiteral("kind")).toString();
    return kinds;
}

QStringList ids(const QList<Recording>& recordings)
{
    QStringList result;
    for (const Recording& recording : recordings) {
        result << recording.id;
    }
    return result;
}

// An unreadable file and an empty one both give an empty array, so comparisons mean something only
// against content known not to be empty.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Looks at the file through a connection of its own, as another program would.
class RawDatabase
{
public:
    // Qt keeps connections in a registry keyed by name, and reusing a name would replace the
    // earlier connection; a fresh UUID prevents that. The result of open() is not checked here, so
    // a failure shows up as a failed statement later.
    explicit RawDatabase(const QString& path)
        : name(QUuid::createUuid().toString(QUuid::WithoutBraces))
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        database.setDatabaseName(path);
        database.open();
    }
    // Only the name is kept as a member, not a QSqlDatabase. The temporary handle in the first
    // statement is gone before removeDatabase() runs, which Qt needs in order to drop a connection
    // without a warning about it still being in use.
    ~RawDatabase()
    {
        QSqlDatabase::database(name).close();
        QSqlDatabase::removeDatabase(name);
    }

    // Returns the first column of the first row. A failed statement, which is also logged, and an
    // empty result both give an invalid QVariant, which reads as 0 through toInt() and as an empty
    // string through toString().
    QVariant value(const QString& statement, const QVariantList& bound = {}) const
    {
        QSqlQuery query(QSqlDatabase::database(name));
        query.prepare(statement);
        for (const QVariant& value : bound) {
            query.addBindValue(value);
        }
        if (!query.exec()) {
            qWarning() << query.lastError().text();
            return {};
        }
        return query.next() ? query.value(0) : QVariant();
    }

    // The query object ends with the call but the connection stays open, so a transaction begun in
    // one call lasts until another call ends it. The write lock test depends on this.
    bool exec(const QString& statement, const QVariantList& bound = {})
    {
        QSqlQuery query(QSqlDatabase::database(name));
        query.prepare(statement);
        for (const QVariant& value : bound) {
            query.addBindValue(value);
        }
        const bool done = query.exec();
        if (!done) {
            qWarning() << query.lastError().text();
        }
        return done;
    }

private:
    QString name;
};

// Body of the restarted copy. Exit code 0 means the library opened and 1 means it refused, with
// the reason on standard output for the parent to read. An exception of another type is not caught
// and would end the process abnormally, which openElsewhere() reports as -1.
int openOnly(const QString& path)
{
    try {
        Library library(path);
        return 0;
    } catch (const std::runtime_error& error) {
        QTextStream(stdout) << error.what();
        return 1;
    }
}

} // namespace

class LibraryTest : public QObject
{
    Q_OBJECT

private:
    // Deleted with its content when the test object goes, provided the folder inside it that loses
    // its write permission gets it back.
    QTemporaryDir dir{tb::test::testRoot() + QStringLiteral("/lib-XXXXXX")};
    int fileCounter = 0;

    // Counts up so that no path repeats: db1/library.sqlite3, then db2/library.sqlite3. The folder
    // is not created, so a test that plants a file before opening a Library has to call mkpath()
    // itself.
    QString freshPath()
    {
        return dir.filePath(QStringLiteral("db%1/library.sqlite3").arg(++fileCounter));
    }

    // Runs the constructor in a process of its own (as nobody when we are
    // root, who would ignore the folder's permissions) and returns its exit
    // code and the error text it printed.
    QPair<int, QString> openElsewhere(const QString& path)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The path travels in the environment and not as an argument, because main() tests that
        // variable before it hands the arguments to QtTest.
        environment.insert(QString::fromLatin1(kOpenOnlyVariable), path);
        process.setProcessEnvironment(environment);
        const QString self = QCoreApplication::applicationFilePath();
        // Root passes permission checks regardless of mode bits, so the copy drops to the other
        // user and group and sheds its supplementary groups. For an ordinary user the copy can run
        // as it is.
        if (geteuid() == 0) {
            process.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=%1").arg(kNobody),
                                                      QStringLiteral("--regid=%1").arg(kNobody),
                                                      QStringLiteral("--clear-groups"), self});
        } else {
            process.start(self, QStringList());
        }
        // A time-out or a crash becomes -1, which cannot be mistaken for the codes 0 and 1 of
        // openOnly(). In that case the text comes from standard error.
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit) {
            return {-1, QString::fromLocal8Bit(process.readAllStandardError())};
        }
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput())};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(dir.path().startsWith(tb::test::testRoot()));
        // The zone that rows with an unknown zone name fall back to.
        qputenv("TZ", "Asia/Tokyo");
        // The C library reads TZ when told to, so the new value has to be announced before any
        // local time is computed.
        tzset();
    }

    void newFileGetsSchemaAndKeepsRows()
    {
        const QString path = freshPath();
        // Confirms that the folder is really absent, so that its creation can be credited to the
        // Library constructor below.
        QVERIFY(!QFileInfo::exists(QFileInfo(path).absolutePath()));
        const Recording recording = makeRecording(QStringLiteral("a"), QStringLiteral("Первый"),
                                                  utc(QStringLiteral("2024-05-01T10:20:30.123Z")));
        {
            // The scope closes the library first, so the raw connection and the reopened one both
            // see what reached the disk.
            Library library(path);
            library.insert(recording);
            library.event(QStringLiteral("a"), QStringLiteral("source"), {});
        }
        {
            RawDatabase raw(path);
            QCOMPARE(raw.value(QStringLiteral("PRAGMA user_version")).toInt(), 1);
            // WAL mode is recorded in the file itself, which is why a separate connection can see
            // it.
            QCOMPARE(raw.value(QStringLiteral("PRAGMA journal_mode")).toString(),
                     QStringLiteral("wal"));
            // The inner SELECT sorts the names so that the joined text is predictable. Equality
            // also rules out extra tables, such as the sqlite_sequence table that AUTOINCREMENT
            // would add.
            QCOMPARE(raw.value(QStringLiteral("SELECT group_concat(name) FROM (SELECT name FROM "
                                              "sqlite_master WHERE type='table' ORDER BY name)"))
                         .toString(),
                     QStringLiteral("events,recordings"));
        }
        Library reopened(path);
        const QList<Recording> rows = reopened.list(QString(), QDate());
        QCOMPARE(ids(rows), QStringList{QStringLiteral("a")});
        QCOMPARE(rows.first().title, recording.title);
        QCOMPARE(reopened.events(QStringLiteral("a")).size(), 1);
    }

    void existingFileIsUsedAsItIs()
    {
        const QString path = freshPath();
        QDir().mkpath(QFileInfo(path).absolutePath());
        {
            RawDatabase raw(path);
            // Plants a file with only the recordings table and no schema version, which SQLite
            // then reports as 0. The later check for 1 shows that opening stamped it.
            QVERIFY(raw.exec(QStringLiteral(
                "CREATE TABLE recordings (id TEXT PRIMARY KEY,title TEXT NOT NULL,path TEXT NOT "
                "NULL,format TEXT NOT NULL,timezone TEXT NOT NULL,started TEXT NOT NULL,ended "
                "TEXT,duration_ms INTEGER NOT NULL DEFAULT 0,status TEXT NOT NULL,details TEXT "
                "NOT NULL DEFAULT '{}')")));
            // Leaves out ended, duration_ms and details, so the row holds NULL, 0 and '{}'.
            // Reading it covers the column defaults as well as the stored start time.
            QVERIFY(raw.exec(QStringLiteral(
                "INSERT INTO recordings(id,title,path,format,timezone,started,status) VALUES "
                "('old','Старый','/x.mp3','mp3','UTC','2023-01-02T03:04:05.006Z','ready')")));
        }
        Library library(path);
        const QList<Recording> rows = library.list(QString(), QDate());
        QCOMPARE(ids(rows), QStringList{QStringLiteral("old")});
        QCOMPARE(rows.first().started, utc(QStringLiteral("2023-01-02T03:04:05.006Z")));
        QVERIFY(rows.first().details.isEmpty());
        QCOMPARE(RawDatabase(path).value(QStringLiteral("PRAGMA user_version")).toInt(), 1);
        // The events table was missing and is created beside the old one.
        library.event(QStringLiteral("old"), QStringLiteral("note"), {});
        QCOMPARE(library.events(QStringLiteral("old")).size(), 1);
    }

    void openingWritesNothingToAnExistingLibrary()
    {
        const QString path = freshPath();
        {
            // Creates the schema and closes again; only a file that is already complete can be
            // opened without writing.
            Library library(path);
        }
        // Another connection holds the write lock for longer than the busy
        // time-out: opening must not need it.
        RawDatabase raw(path);
        // Takes SQLite's write lock at once and not at the first write, and holds it until the
        // ROLLBACK at the end. In WAL mode readers may still proceed, so both opening and list()
        // must work meanwhile. If opening tried to write, it would wait for the lock and run into
        // the 5 second limit checked below.
        QVERIFY(raw.exec(QStringLiteral("BEGIN IMMEDIATE")));
        QElapsedTimer clock;
        clock.start();
        Library library(path);
        QVERIFY(clock.elapsed() < 5000);
        QVERIFY(library.list(QString(), QDate()).isEmpty());
        QVERIFY(raw.exec(QStringLiteral("ROLLBACK")));
    }

    void librariesHaveTheirOwnConnections()
    {
        // Compares Qt's registry of connections before, during and after: two open libraries add
        // two names, and their destructors must take both away again. A leaked name would show in
        // the last comparison.
        const QStringList before = QSqlDatabase::connectionNames();
        {
            Library first(freshPath());
            Library second(freshPath());
            first.insert(makeRecording(QStringLiteral("x"), QStringLiteral("x"),
                                       utc(QStringLiteral("2024-01-01T00:00:00.000Z"))));
            QCOMPARE(second.list(QString(), QDate()).size(), 0);
            QCOMPARE(QSqlDatabase::connectionNames().size(), before.size() + 2);
        }
        QCOMPARE(QSqlDatabase::connectionNames(), before);
    }

    void insertListUpdateRename()
    {
        const QString path = freshPath();
        Library library(path);
        // Moscow is three hours ahead of UTC, so 13:20:30.123 there must be stored as
        // 10:20:30.123Z, and the end, 60 seconds later, as 10:21:30.123Z. The raw query below
        // checks exactly these texts.
        Recording recording = makeRecording(
            QStringLiteral("r1"), QStringLiteral("Созвон"),
            QDateTime(QDate(2024, 5, 1), QTime(13, 20, 30, 123), QTimeZone("Europe/Moscow")));
        // Mixes a boolean, a number, a Cyrillic letter and quotes to test escaping. QJsonObject
        // keeps its keys sorted, so the stored text has the fixed order mic, n, text.
        recording.details = QJsonObject{{QStringLiteral("mic"), true},
                                        {QStringLiteral("n"), 3},
                                        {QStringLiteral("text"), QStringLiteral("ё \"кавычки\"")}};
        library.insert(recording);

        Recording read = library.list(QString(), QDate()).first();
        QCOMPARE(read.id, recording.id);
        QCOMPARE(read.title, recording.title);
        QCOMPARE(read.path, recording.path);
        QCOMPARE(read.format, recording.format);
        QCOMPARE(read.timezone, recording.timezone);
        QCOMPARE(read.status, recording.status);
        QCOMPARE(read.started, recording.started);
        // Equal instants compare equal in QDateTime whatever their zone, so the UTC form of the
        // result needs a check of its own.
        QCOMPARE(read.started.timeSpec(), Qt::UTC);
        QCOMPARE(read.ended, recording.ended);
        QCOMPARE(read.durationMs, recording.durationMs);
        QCOMPARE(read.details, recording.details);

        QCOMPARE(RawDatabase(path)
                     .value(QStringLiteral("SELECT started||'|'||ended||'|'||details FROM "
                                           "recordings"))
                     .toString(),
                 QStringLiteral("2024-05-01T10:20:30.123Z|2024-05-01T10:21:30.123Z|"
                                "{\"mic\":true,\"n\":3,\"text\":\"ё \\\"кавычки\\\"\"}"));

        // Changes all fields but the id. The update must store path, times, duration, status and
        // details, while title, format and timezone keep their old values; a title changes through
        // rename() instead.
        Recording changed = read;
        changed.title = QStringLiteral("не меняется");
        changed.format = QStringLiteral("wav");
        changed.timezone = QStringLiteral("UTC");
        changed.path = QStringLiteral("/music/final.opus");
        changed.started = read.started.addSecs(-5);
        changed.ended = read.started.addSecs(3600);
        // The start moves back 5 seconds and the end lies 3600 seconds after the old start, which
        // makes 3605 seconds.
        changed.durationMs = 3605000;
        changed.status = RecordingStatus::Failed;
        changed.details = QJsonObject{{QStringLiteral("error"), QStringLiteral("диск полон")}};
        library.update(changed);

        read = library.list(QString(), QDate()).first();
        QCOMPARE(read.title, recording.title);
        QCOMPARE(read.format, recording.format);
        QCOMPARE(read.timezone, recording.timezone);
        QCOMPARE(read.path, changed.path);
        QCOMPARE(read.started, changed.started);
        QCOMPARE(read.ended, changed.ended);
        QCOMPARE(read.durationMs, changed.durationMs);
        QCOMPARE(read.status, changed.status);
        QCOMPARE(read.details, changed.details);

        library.rename(QStringLiteral("r1"), QStringLiteral("Новое имя"));
        QCOMPARE(library.list(QString(), QDate()).first().title, QStringLiteral("Новое имя"));
    }

    void invalidTimesAreBoundAsDocumented()
    {
        const QString path = freshPath();
        Library library(path);
        Recording recording = makeRecording(QStringLiteral("r"), QStringLiteral("t"),
                                            utc(QStringLiteral("2024-05-01T10:00:00.000Z")),
                                            QStringLiteral("UTC"), QStringLiteral("starting"));
        recording.ended = QDateTime();
        library.insert(recording);
        RawDatabase raw(path);
        // NULL and an empty text look the same once read as a QString, so the query gives each a
        // visible form: 'null' for NULL, and brackets around whatever else is stored.
        const QString endedQuery =
            QStringLiteral("SELECT CASE WHEN ended IS NULL THEN 'null' ELSE '['||ended||']' END "
                           "FROM recordings");
        // An invalid end is written as an empty text by insert() but as NULL by update(). Both
        // read back as an invalid time, so callers of list() see no difference.
        QCOMPARE(raw.value(endedQuery).toString(), QStringLiteral("[]"));
        QVERIFY(!library.list(QString(), QDate()).first().ended.isValid());

        recording.status = RecordingStatus::Recording;
        library.update(recording);
        QCOMPARE(raw.value(endedQuery).toString(), QStringLiteral("null"));
        QVERIFY(!library.list(QString(), QDate()).first().ended.isValid());

        // A lost start time is refused, and the row keeps what it had.
        Recording broken = recording;
        broken.started = QDateTime();
        broken.status = RecordingStatus::Ready;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, library.update(broken));
        // Repeats the refused update because the macro above checks the type of the exception
        // only, and the message is wanted too. A refused update changes nothing, so running it
        // twice does no harm.
        try {
            library.update(broken);
        } catch (const std::runtime_error& error) {
            QVERIFY2(QString::fromUtf8(error.what()).contains(QStringLiteral("NOT NULL")),
                     error.what());
        }
        // The status is the telling part: the broken record asked for Ready along with the bad
        // start, and neither value may have been stored.
        const Recording kept = library.list(QString(), QDate()).first();
        QCOMPARE(kept.started, recording.started);
        QCOMPARE(kept.status, RecordingStatus::Recording);

        // Absent texts on insert go in as empty texts rather than tripping NOT NULL.
        Recording sparse;
        sparse.id = QStringLiteral("sparse");
        sparse.status = RecordingStatus::Starting;
        library.insert(sparse);
        // In SQL, joining anything with NULL gives NULL. A lone dot therefore proves that all six
        // columns hold empty texts; one NULL among them would make the whole result NULL, which
        // reads as an empty string.
        QCOMPARE(raw.value(QStringLiteral(
                               "SELECT title||path||format||timezone||started||ended||'.' FROM "
                               "recordings WHERE id='sparse'"))
                     .toString(),
                 QStringLiteral("."));
        QCOMPARE(library.list(QString(), QDate()).size(), 2);
    }

    void failedStatementLeavesLibraryUsable()
    {
        Library library(freshPath());
        const Recording recording = makeRecording(QStringLiteral("same"), QStringLiteral("первая"),
                                                  utc(QStringLiteral("2024-05-01T10:00:00.000Z")));
        library.insert(recording);
        // Same id with a different title, so the final title check would reveal an overwrite as
        // well as a second row.
        Recording duplicate = recording;
        duplicate.title = QStringLiteral("вторая");
        try {
            library.insert(duplicate);
            QFAIL("a duplicate id was accepted");
        } catch (const std::runtime_error& error) {
            // SQLite words a repeated primary key as a failed UNIQUE constraint, hence the word
            // looked for.
            QVERIFY2(QString::fromUtf8(error.what()).contains(QStringLiteral("UNIQUE")),
                     error.what());
        }
        // Events need an existing recording.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 library.event(QStringLiteral("nobody"), QStringLiteral("x"), {}));
        QVERIFY(library.events(QStringLiteral("nobody")).isEmpty());

        // A write straight after two failed ones shows that they left no open transaction or stuck
        // statement behind.
        library.rename(QStringLiteral("same"), QStringLiteral("после ошибки"));
        const QList<Recording> rows = library.list(QString(), QDate());
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().title, QStringLiteral("после ошибки"));
    }

    void unfinishedRowsReadInterruptedAfterRestart()
    {
        const QString path = freshPath();
        // The order matters: the first four are the unfinished states, and the index test below
        // relies on that split. Each status doubles as the row's id, so the expected outcome can
        // be looked up by id.
        const QStringList statuses{QStringLiteral("starting"),   QStringLiteral("recording"),
                                   QStringLiteral("paused"),     QStringLiteral("finalizing"),
                                   QStringLiteral("ready"),      QStringLiteral("failed"),
                                   QStringLiteral("interrupted")};
        {
            Library library(path);
            QCOMPARE(library.markInterrupted(), 0); // nothing to mark in a new file
            for (int i = 0; i < statuses.size(); ++i) {
                library.insert(
                    makeRecording(statuses.at(i), statuses.at(i),
                                  utc(QStringLiteral("2024-05-01T10:00:00.000Z")).addSecs(i),
                                  QStringLiteral("UTC"), statuses.at(i)));
            }
        }
        // Older versions also stored a "finalizing" row; no record of ours names it.
        QVERIFY(RawDatabase(path).exec(
            QStringLiteral("UPDATE recordings SET status='finalizing' WHERE id='finalizing'")));
        Library library(path);
        // Counts the rows it changed: starting, recording, paused and finalizing. The rows that
        // are ready, failed or already interrupted are not counted.
        QCOMPARE(library.markInterrupted(), 4);
        QHash<QString, QString> expected;
        for (const QString& status : statuses) {
            const bool unfinished = statuses.indexOf(status) < 4;
            expected.insert(status, unfinished ? QStringLiteral("interrupted") : status);
        }
        const QList<Recording> rows = library.list(QString(), QDate());
        QCOMPARE(rows.size(), statuses.size());
        for (const Recording& row : rows) {
            QCOMPARE(recordingStatusToText(row.status), expected.value(row.id));
        }
    }

    void eventsFollowTheirRecording()
    {
        const QString path = freshPath();
        Library library(path);
        const QDateTime start = utc(QStringLiteral("2024-05-01T10:00:00.000Z"));
        library.insert(makeRecording(QStringLiteral("a"), QStringLiteral("a"), start));
        library.insert(makeRecording(QStringLiteral("b"), QStringLiteral("b"), start.addSecs(1)));

        // One millisecond of slack on each side, as the stored times carry no more than
        // millisecond precision.
        const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
        const QStringList kinds{QStringLiteral("source"), QStringLiteral("pause"),
                                QStringLiteral("resume"), QStringLiteral("error")};
        for (int i = 0; i < kinds.size(); ++i) {
            // Writes to the two recordings alternate, so events() has to pick out its own rows and
            // still return them in the order written. The quote and the SQL word in the text would
            // break a statement put together by pasting values.
            library.event(QStringLiteral("a"), kinds.at(i),
                          QJsonObject{{QStringLiteral("n"), i},
                                      {QStringLiteral("text"), QStringLiteral("вход '; DROP")}});
            library.event(QStringLiteral("b"), kinds.at(i), {});
        }
        const QDateTime after = QDateTime::currentDateTimeUtc().addMSecs(1);

        const QJsonArray events = library.events(QStringLiteral("a"));
        QCOMPARE(events.size(), kinds.size());
        const QRegularExpression isoUtc(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
        for (int i = 0; i < kinds.size(); ++i) {
            const QJsonObject entry = events.at(i).toObject();
            // The keys come back sorted by QJsonObject, so this pins the exact set of fields
            // without depending on how they were added.
            QCOMPARE(entry.keys(), (QStringList{QStringLiteral("at"), QStringLiteral("details"),
                                                QStringLiteral("kind")}));
            QCOMPARE(entry.value(QStringLiteral("kind")).toString(), kinds.at(i));
            QCOMPARE(entry.value(QStringLiteral("details")).toObject(),
                     (QJsonObject{{QStringLiteral("n"), i},
                                  {QStringLiteral("text"), QStringLiteral("вход '; DROP")}}));
            const QString at = entry.value(QStringLiteral("at")).toString();
            QVERIFY2(isoUtc.match(at).hasMatch(), qPrintable(at));
            const QDateTime when = utc(at);
            QVERIFY(when >= before && when <= after);
        }

        library.remove(QStringLiteral("a"));
        QVERIFY(library.events(QStringLiteral("a")).isEmpty());
        // Counts in the table itself, because an empty answer from events() would look the same if
        // the rows had stayed behind without their recording.
        QCOMPARE(RawDatabase(path)
                     .value(QStringLiteral("SELECT count(*) FROM events WHERE recording_id='a'"))
                     .toInt(),
                 0);
        QCOMPARE(library.events(QStringLiteral("b")).size(), kinds.size());
        QCOMPARE(ids(library.list(QString(), QDate())), QStringList{QStringLiteral("b")});
    }

    // Markers are the call's "marker" events: listed by their place in the
    // file, renamed and removed one by one, and gone with their call.
    void markersAreEventsOfTheirCall()
    {
        Library library(freshPath());
        const QDateTime start = utc(QStringLiteral("2024-05-01T10:00:00.000Z"));
        library.insert(makeRecording(QStringLiteral("a"), QStringLiteral("a"), start));
        library.insert(makeRecording(QStringLiteral("b"), QStringLiteral("b"), start.addSecs(1)));
        // There is no separate call for adding a marker: it is an ordinary event whose details
        // hold a position in milliseconds and a text.
        const auto mark = [&library](const QString& id, qint64 at, const QString& text) {
            library.event(id, QLatin1String(kMarkerEvent),
                          QJsonObject{{QLatin1String(kMarkerPositionKey), at},
                                      {QLatin1String(kMarkerTextKey), text}});
        };
        mark(QStringLiteral("a"), 90000, QStringLiteral("Итог"));
        library.event(QStringLiteral("a"), QStringLiteral("pause"), {});
        // Written later, earlier in the file (as an edited table may have it).
        mark(QStringLiteral("a"), 1500, QString());
        mark(QStringLiteral("b"), 700, QStringLiteral("Другой звонок"));

        // Sorting goes by position, so the marker at 1500 comes first though it was written after
        // the one at 90000.
        QList<Marker> markers = library.markers(QStringLiteral("a"));
        QCOMPARE(markers.size(), 2);
        QCOMPARE(markers.at(0).positionMs, 1500);
        QCOMPARE(markers.at(0).text, QString());
        QCOMPARE(markers.at(1).positionMs, 90000);
        QCOMPARE(markers.at(1).text, QStringLiteral("Итог"));

        library.renameMarker(markers.at(0).id, QStringLiteral("Начало; = «план»"));
        // A number that is no marker of any call (here the pause) is left alone.
        const qint64 pauseRow = markers.at(1).id + 1;
        // The marker at index 1 was the first event written and the pause the second, so adding
        // one to that marker's number reaches the pause. In a new table that would be rows 1 and
        // 2. Both calls name an existing event of another kind, and neither may touch it or throw.
        library.renameMarker(pauseRow, QStringLiteral("не отметка"));
        library.removeMarker(pauseRow);
        markers = library.markers(QStringLiteral("a"));
        QCOMPARE(markers.at(0).text, QStringLiteral("Начало; = «план»"));
        QCOMPARE(markers.at(0).positionMs, 1500);
        // Unlike markers(), events() keeps the order of writing, so the pause stays between the
        // two. Its presence also proves that removeMarker() spared it.
        QCOMPARE(eventKinds(library.events(QStringLiteral("a"))),
                 (QStringList{QStringLiteral("marker"), QStringLiteral("pause"),
                              QStringLiteral("marker")}));

        // Uses the number from the list read after the rename, and must take away that marker
        // while the other keeps its place.
        library.removeMarker(markers.at(1).id);
        markers = library.markers(QStringLiteral("a"));
        QCOMPARE(markers.size(), 1);
        QCOMPARE(markers.at(0).positionMs, 1500);
        QCOMPARE(library.markers(QStringLiteral("b")).size(), 1);

        library.remove(QStringLiteral("a"));
        QVERIFY(library.markers(QStringLiteral("a")).isEmpty());
        QCOMPARE(library.markers(QStringLiteral("b")).constFirst().text,
                 QStringLiteral("Другой звонок"));
    }

    void unknownIdsChangeNothing()
    {
        Library library(freshPath());
        const Recording recording = makeRecording(QStringLiteral("known"), QStringLiteral("Имя"),
                                                  utc(QStringLiteral("2024-05-01T10:00:00.000Z")));
        library.insert(recording);
        library.event(QStringLiteral("known"), QStringLiteral("source"), {});

        Recording stranger = recording;
        // No row has this id, so update, rename and remove all match nothing and must pass without
        // an error. The empty id in the last removal is treated the same way.
        stranger.id = QStringLiteral("unknown");
        stranger.status = RecordingStatus::Failed;
        stranger.started = QDateTime(); // would violate NOT NULL if any row matched
        library.update(stranger);
        library.rename(QStringLiteral("unknown"), QStringLiteral("Другое"));
        library.remove(QStringLiteral("unknown"));
        library.remove(QString());

        const QList<Recording> rows = library.list(QString(), QDate());
        QCOMPARE(ids(rows), QStringList{QStringLiteral("known")});
        QCOMPARE(rows.first().title, recording.title);
        QCOMPARE(rows.first().status, recording.status);
        QCOMPARE(rows.first().started, recording.started);
        QCOMPARE(library.events(QStringLiteral("known")).size(), 1);
        QVERIFY(library.events(QStringLiteral("unknown")).isEmpty());
    }

    void textFilter_data()
    {
        QTest::addColumn<QString>("filter");
        // Found ids are listed newest first, the reverse of the order in which the test inserts
        // its titles one second apart.
        QTest::addColumn<QStringList>("found");

        QTest::newRow("empty keeps all")
            << QString()
            << QStringList{QStringLiteral("sql"), QStringLiteral("percent"),
                           QStringLiteral("quote"), QStringLiteral("team"),
                           QStringLiteral("latin")};
        QTest::newRow("capital Cyrillic")
            << QStringLiteral("СОЗВОН") << QStringList{QStringLiteral("team")};
        QTest::newRow("mixed case inside")
            << QStringLiteral("с КОМАНДОЙ") << QStringList{QStringLiteral("team")};
        QTest::newRow("yo") << QStringLiteral("ЁЛКА") << QStringList{QStringLiteral("quote")};
        // Searching treats the letters е and ё as one, ignoring case. This row and the next look
        // for ё by typing е, and the one after looks for е by typing ё.
        QTest::newRow("ye finds yo")
            << QStringLiteral("елка") << QStringList{QStringLiteral("quote")};
        QTest::newRow("capital YE finds yo")
            << QStringLiteral("ЕЛКА") << QStringList{QStringLiteral("quote")};
        QTest::newRow("yo finds ye")
            << QStringLiteral("КЛИЁНТ") << QStringList{QStringLiteral("quote")};
        QTest::newRow("latin") << QStringLiteral("standup") << QStringList{QStringLiteral("latin")};
        // Longer than the word in the title, so a filter that compared only the beginnings of
        // words would wrongly accept it.
        QTest::newRow("no match") << QStringLiteral("созвонище") << QStringList();
        QTest::newRow("quote") << QStringLiteral("'")
                               << QStringList{QStringLiteral("sql"), QStringLiteral("quote")};
        QTest::newRow("double quote")
            << QStringLiteral("\"ёлка\"") << QStringList{QStringLiteral("quote")};
        QTest::newRow("sql fragment")
            << QStringLiteral("'; drop table recordings; --") << QStringList{QStringLiteral("sql")};
        // As a LIKE wildcard the percent sign would match all five titles, and the underscore
        // would too, since none is empty. One hit each shows that they are taken as ordinary
        // characters.
        QTest::newRow("percent is literal")
            << QStringLiteral("%") << QStringList{QStringLiteral("percent")};
        QTest::newRow("underscore is literal")
            << QStringLiteral("_") << QStringList{QStringLiteral("percent")};
        // Pasted into a statement, this would make the condition true for all rows. Treated as
        // text it occurs in no title, so nothing is found.
        QTest::newRow("always-true fragment") << QStringLiteral("' OR '1'='1") << QStringList();
    }

    void textFilter()
    {
        QFETCH(QString, filter);
        QFETCH(QStringList, found);

        Library library(freshPath());
        const QDateTime start = utc(QStringLiteral("2024-05-01T10:00:00.000Z"));
        // One title for each group of filters: mixed case Latin, lower case Cyrillic, both kinds
        // of quotes with a capital Ё, the two LIKE wildcards, and a piece of SQL.
        const QList<QPair<QString, QString>> titles{
            {QStringLiteral("latin"), QStringLiteral("Daily StandUp")},
            {QStringLiteral("team"), QStringLiteral("созвон с командой")},
            {QStringLiteral("quote"), QStringLiteral("Клиент O'Hara \"Ёлка\"")},
            {QStringLiteral("percent"), QStringLiteral("100% план_2")},
            {QStringLiteral("sql"), QStringLiteral("x'; DROP TABLE recordings; --")},
        };
        for (int i = 0; i < titles.size(); ++i) {
            library.insert(
                makeRecording(titles.at(i).first, titles.at(i).second, start.addSecs(i)));
        }
        QCOMPARE(ids(library.list(filter, QDate())), found);
        // The titles survive as plain text.
        QCOMPARE(library.list(QString(), QDate()).size(), titles.size());
        // Searching in capitals for a phrase from the SQL title returns that title unaltered, so
        // the table is there and neither the insert nor the filter ran its text as a command.
        QCOMPARE(library.list(QStringLiteral("DROP TABLE"), QDate()).first().title,
                 titles.last().second);
    }

    void dayFilterUsesEachRowsZone()
    {
        Library library(freshPath());
        // The two zones lie on opposite sides of UTC, so the local day can be one earlier or one
        // later than the UTC day. A filter on the UTC date alone would misplace both calls near
        // midnight.
        const QTimeZone newYork("America/New_York");
        const QTimeZone tokyo("Asia/Tokyo");
        // 23:30 in New York on 1 May is 03:30 UTC on 2 May.
        library.insert(makeRecording(QStringLiteral("ny-late"), QStringLiteral("Поздний созвон"),
                                     QDateTime(QDate(2024, 5, 1), QTime(23, 30), newYork),
                                     QStringLiteral("America/New_York")));
        // 00:30 in Tokyo on 2 May is 15:30 UTC on 1 May.
        library.insert(makeRecording(QStringLiteral("tokyo-early"), QStringLiteral("Ранний созвон"),
                                     QDateTime(QDate(2024, 5, 2), QTime(0, 30), tokyo),
                                     QStringLiteral("Asia/Tokyo")));
        library.insert(makeRecording(QStringLiteral("ny-noon"), QStringLiteral("Обед"),
                                     QDateTime(QDate(2024, 5, 1), QTime(12, 0), newYork),
                                     QStringLiteral("America/New_York")));
        // An unknown zone falls back to the system zone (Tokyo here): 2 May.
        library.insert(makeRecording(QStringLiteral("no-zone"), QStringLiteral("Без зоны"),
                                     utc(QStringLiteral("2024-05-01T17:00:00.000Z")),
                                     QStringLiteral("Mars/Olympus")));
        // Has no start and therefore no day; it must be missing from each day listing yet appear
        // in the full one.
        Recording noStart = makeRecording(QStringLiteral("no-start"), QStringLiteral("Без начала"),
                                          QDateTime(), QStringLiteral("UTC"));
        library.insert(noStart);
        // Same day and month as one of the searched days but a year earlier, so the year has to
        // count in the comparison.
        library.insert(makeRecording(QStringLiteral("far"), QStringLiteral("Давно"),
                                     utc(QStringLiteral("2023-05-01T12:00:00.000Z")),
                                     QStringLiteral("UTC")));

        // Order goes by instant and not by local clock. In UTC the late New York call is 03:30 on
        // 2 May and the noon one 16:00 on 1 May. The call without a known zone, at 17:00, likewise
        // comes before the Tokyo one at 15:30.
        QCOMPARE(ids(library.list(QString(), QDate(2024, 5, 1))),
                 (QStringList{QStringLiteral("ny-late"), QStringLiteral("ny-noon")}));
        QCOMPARE(ids(library.list(QString(), QDate(2024, 5, 2))),
                 (QStringList{QStringLiteral("no-zone"), QStringLiteral("tokyo-early")}));
        QCOMPARE(ids(library.list(QString(), QDate(2024, 4, 30))), QStringList());
        // Text and day narrow the result together: three titles contain the word or its capital
        // form's letters only if they match in full, and of the calls on that day just the late
        // one does.
        QCOMPARE(ids(library.list(QStringLiteral("СОЗВОН"), QDate(2024, 5, 1))),
                 QStringList{QStringLiteral("ny-late")});
        // Without a day, all rows come newest first, the one without a start last.
        QCOMPARE(ids(library.list(QString(), QDate())),
                 (QStringList{QStringLiteral("ny-late"), QStringLiteral("no-zone"),
                              QStringLiteral("ny-noon"), QStringLiteral("tokyo-early"),
                              QStringLiteral("far"), QStringLiteral("no-start")}));
    }

    // Pages read one after another give exactly the filtered listing, and the
    // count agrees with it, whatever the page size and filter.
    void pagesJoinIntoTheList_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QDate>("day");
        QTest::addColumn<int>("pageSize");
        QTest::newRow("empty library") << 0 << QString() << QDate() << 5;
        QTest::newRow("one row") << 1 << QString() << QDate() << 5;
        // 20 rows in pages of 5 end exactly on a boundary, so the reader gets four full pages and
        // then an empty one that tells it to stop.
        QTest::newRow("exact page boundary") << 20 << QString() << QDate() << 5;
        QTest::newRow("last page short") << 23 << QString() << QDate() << 5;
        // Of 40 rows, 14 are planning calls (0, 3 and so on up to 39), which makes four pages of 3
        // and a last one of 2.
        QTest::newRow("search across pages") << 40 << QStringLiteral("ПЛАНЁРКА") << QDate() << 3;
        // Local 2 May covers rows 6 to 11. Row 6 starts at 00:00 UTC on 2 May, 03:00 in Moscow,
        // while row 5 starts at 20:00 UTC on 1 May, still 16:00 that day in New York. Six rows in
        // pages of 2 again end on a boundary.
        QTest::newRow("day across pages") << 40 << QString() << QDate(2024, 5, 2) << 2;
        QTest::newRow("search and day")
            << 40 << QStringLiteral("планёрка") << QDate(2024, 5, 2) << 1;
        QTest::newRow("nothing found") << 40 << QStringLiteral("нет такого") << QDate() << 5;
    }

    void pagesJoinIntoTheList()
    {
        QFETCH(int, rows);
        QFETCH(QString, filter);
        QFETCH(QDate, day);
        QFETCH(int, pageSize);
        Library library(freshPath());
        // Every 4 hours from 1 May, in two zones, every third a planning call.
        for (int i = 0; i < rows; ++i) {
            const QString zone =
                i % 2 ? QStringLiteral("America/New_York") : QStringLiteral("Europe/Moscow");
            // Ids are padded to three digits, r007 for example. Starts are four hours apart and
            // thus unique, so the order is fully determined and pages cannot differ by how ties
            // are broken.
            library.insert(makeRecording(
                QStringLiteral("r%1").arg(i, 3, 10, QLatin1Char('0')),
                (i % 3 ? QStringLiteral("Созвон %1") : QStringLiteral("Планёрка %1")).arg(i),
                utc(QStringLiteral("2024-05-01T00:00:00.000Z")).addSecs(qint64(i) * 4 * 3600),
                zone));
        }
        // The unpaged listing serves as the reference, so this test covers agreement between
        // list(), page() and count(); the filters themselves are tested above.
        const QStringList expected = ids(library.list(filter, day));
        QStringList paged;
        // A page shorter than asked for marks the end, and an empty one counts as short. The
        // offset advances by the page size and counts filtered rows, not rows of the table.
        for (qint64 offset = 0;; offset += pageSize) {
            const QList<Recording> page = library.page(filter, day, offset, pageSize);
            QVERIFY(page.size() <= pageSize);
            paged += ids(page);
            if (page.size() < pageSize)
                break;
        }
        QCOMPARE(paged, expected);
        QCOMPARE(library.count(filter, day), qint64(expected.size()));
        // The filters really filter: the table is larger than what they keep.
        if (rows == 40 && (!filter.isEmpty() || day.isValid()))
            QVERIFY(expected.size() < rows);
    }

    void rowsAddedWhileScrolledShiftLaterPages()
    {
        Library library(freshPath());
        for (int i = 0; i < 6; ++i) {
            library.insert(
                makeRecording(QStringLiteral("old%1").arg(i), QStringLiteral("Старый"),
                              utc(QStringLiteral("2024-05-01T00:00:00.000Z")).addSecs(i)));
        }
        // Newest first, so this page holds old5, old4 and old3.
        const QStringList first = ids(library.page(QString(), QDate(), 0, 3));
        library.insert(makeRecording(QStringLiteral("new"), QStringLiteral("Новый"),
                                     utc(QStringLiteral("2024-06-01T00:00:00.000Z"))));
        // The newest row goes first; the next page starts one row later than
        // before, so a reader that re-reads from the top sees every row once.
        QCOMPARE(ids(library.page(QString(), QDate(), 0, 1)), QStringList{QStringLiteral("new")});
        // The new row took offset 0 and pushed the others down by one, so the same three ids now
        // start at offset 1. A reader that went on from offset 3 would see old3 a second time.
        QCOMPARE(ids(library.page(QString(), QDate(), 1, 3)), first);
        QCOMPARE(library.count(QString(), QDate()), qint64(7));
    }

    void storedTextsReadBackLikeQt_data()
    {
        // Besides the form the library writes, the rows hold dates that do not exist, values out
        // of range, other ISO spellings and plain text. What each should mean is not listed here,
        // because the test asks Qt.
        QTest::addColumn<QString>("text");
        QTest::newRow("written form") << QStringLiteral("2024-05-01T10:20:30.123Z");
        QTest::newRow("leap day") << QStringLiteral("2024-02-29T23:59:59.999Z");
        QTest::newRow("no such day") << QStringLiteral("2023-02-29T10:20:30.123Z");
        QTest::newRow("month 13") << QStringLiteral("2024-13-01T10:20:30.123Z");
        QTest::newRow("second 60") << QStringLiteral("2024-05-01T10:20:60.000Z");
        QTest::newRow("hour 24") << QStringLiteral("2024-05-01T24:00:00.000Z");
        QTest::newRow("letter in ms") << QStringLiteral("2024-05-01T10:20:30.12aZ");
        QTest::newRow("sign in year") << QStringLiteral("-024-05-01T10:20:30.123Z");
        QTest::newRow("offset") << QStringLiteral("2024-05-01T10:20:30.123+02:00");
        QTest::newRow("no ms") << QStringLiteral("2024-05-01T10:20:30Z");
        QTest::newRow("space") << QStringLiteral("2024-05-01 10:20:30.123Z");
        QTest::newRow("garbage") << QStringLiteral("вчера вечером");
        QTest::newRow("empty") << QString::fromLatin1("", 0);
    }

    // Hand-written rows (an older build, a repair by hand) never make
    // reading fail; times mean what Qt's ISO reader makes of them.
    void storedTextsReadBackLikeQt()
    {
        QFETCH(QString, text);
        const QString path = freshPath();
        Library library(path);
        RawDatabase raw(path);
        // The same text goes into both started and ended, so both columns pass through the reader,
        // and the details get something that is not JSON.
        QVERIFY(raw.exec(QStringLiteral("INSERT INTO recordings VALUES "
                                        "('odd','t','/p','opus','UTC',?,?,0,'ready',?)"),
                         {text, text, QStringLiteral("not json")}));
        // Two kinds of unusable details: valid JSON that is an array and not an object, and JSON
        // that does not parse.
        QVERIFY(raw.exec(QStringLiteral("INSERT INTO events VALUES ('odd','x','k','[1,2]')")));
        QVERIFY(raw.exec(QStringLiteral("INSERT INTO events VALUES ('odd','y','k','{broken')")));

        const QDateTime expected = QDateTime::fromString(text, Qt::ISODateWithMs);
        const QList<Recording> rows = library.list(QString(), QDate());
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().started.isValid(), expected.isValid());
        QCOMPARE(rows.first().ended.isValid(), expected.isValid());
        if (expected.isValid()) {
            // Compares instants, since a text with an offset may come back in another zone:
            // 10:20:30.123+02:00 equals 08:20:30.123Z.
            QCOMPARE(rows.first().started.toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
        }
        QVERIFY(rows.first().details.isEmpty());
        const QList<Recording> onDay = library.list(QString(), QDate(2024, 5, 1));
        // The row's zone is UTC, so its local day is the UTC date of the expected time. The
        // written form gives 1, the leap day gives 0 for being on another date, and unreadable
        // texts give 0 for having no day at all.
        QCOMPARE(onDay.size(),
                 expected.isValid() && expected.toUTC().date() == QDate(2024, 5, 1) ? 1 : 0);

        const QJsonArray events = library.events(QStringLiteral("odd"));
        QCOMPARE(events.size(), 2);
        // The time of an event is handed out as the stored text without being parsed, so even "x"
        // comes through unchanged.
        QCOMPARE(events.at(0).toObject().value(QStringLiteral("at")).toString(),
                 QStringLiteral("x"));
        QVERIFY(events.at(0).toObject().value(QStringLiteral("details")).toObject().isEmpty());
        QVERIFY(events.at(1).toObject().value(QStringLiteral("details")).isObject());
    }

    // Details are read through a cache of parsed texts; every row must still
    // get its own object, also past the cache's bound.
    void eachRowKeepsItsOwnDetails()
    {
        constexpr int count = 700;
        Library library(freshPath());
        const QDateTime start = utc(QStringLiteral("2024-05-01T10:00:00.000Z"));
        for (int i = 0; i < count; ++i) {
            Recording recording =
                makeRecording(QString::number(i), QStringLiteral("r"), start.addSecs(i));
            // Mixes shared and unique texts. The 466 rows without an error share just two texts,
            // one for each microphone value, while the 234 rows divisible by three each have their
            // own, 236 distinct texts in all.
            recording.details = QJsonObject{{QStringLiteral("microphone"), i % 2 == 0}};
            if (i % 3 == 0) {
                recording.details.insert(QStringLiteral("error"),
                                         QStringLiteral("ошибка %1").arg(i));
            }
            library.insert(recording);
        }
        const QList<Recording> rows = library.list(QString(), QDate());
        QCOMPARE(rows.size(), count);
        for (const Recording& row : rows) {
            // The listing is newest first, so the number is taken from the id and not from the
            // position in the list.
            const int i = row.id.toInt();
            QCOMPARE(row.details.value(QStringLiteral("microphone")).toBool(), i % 2 == 0);
            QCOMPARE(row.details.value(QStringLiteral("error")).toString(),
                     i % 3 == 0 ? QStringLiteral("ошибка %1").arg(i) : QString());
        }
    }

    void nullColumnsReadAsEmpty()
    {
        const QString path = freshPath();
        Library library(path);
        RawDatabase raw(path);
        // Puts a real NULL into ended and an empty text into details, unlike the '{}' default;
        // reading must turn these into an invalid time and an empty object without throwing.
        QVERIFY(raw.exec(QStringLiteral("INSERT INTO recordings VALUES "
                                        "('n','t','/p','opus','UTC','2024-05-01T10:00:00.000Z',"
                                        "NULL,0,'ready','')")));
        const Recording row = library.list(QString(), QDate()).first();
        QVERIFY(!row.ended.isValid());
        QVERIFY(row.details.isEmpty());
    }

    void notADatabaseIsLeftAlone_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("text") << QByteArray("Это не база данных, а заметки о звонках.\n");
        QByteArray binary(6000, '\0');
        // Fills the array with a repeatable pattern, so a failure can be reproduced: the first
        // bytes are 7, 138 and 13. As 131 is odd, each run of 256 bytes holds all byte values
        // once.
        for (int i = 0; i < binary.size(); ++i) {
            binary[i] = char((i * 131 + 7) & 0xff);
        }
        QTest::newRow("binary") << binary;
        // An SQLite file begins with these 15 characters and a zero byte. The literal's terminator
        // is not part of a QByteArray, so the zero is appended separately. The 200 bytes after it
        // make the rest of the header invalid, which gets the file past a check of the signature
        // alone.
        QByteArray fakeHeader("SQLite format 3");
        fakeHeader.append('\0');
        fakeHeader.append(QByteArray(200, '\x7f'));
        QTest::newRow("damaged header") << fakeHeader;
    }

    void notADatabaseIsLeftAlone()
    {
        QFETCH(QByteArray, bytes);
        const QString path = freshPath();
        // The file is planted before a Library has had the chance to make the folder, so the
        // folder has to be made here.
        QDir().mkpath(QFileInfo(path).absolutePath());
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
        const QStringList before = QSqlDatabase::connectionNames();
        try {
            Library library(path);
            // QFAIL records the failure and returns from the test, so the checks below run only
            // after the expected exception.
            QFAIL("a file that is not a database was opened");
        } catch (const std::runtime_error& error) {
            QVERIFY2(QString::fromUtf8(error.what()).contains(QStringLiteral("not a database")),
                     error.what());
        }
        // Refusing is not enough: the content must be the same byte for byte, with no schema
        // written over it.
        QCOMPARE(fileBytes(path), bytes);
        // C++ runs no destructor for an object whose constructor throws, so the constructor itself
        // has to remove the connection it had registered.
        QCOMPARE(QSqlDatabase::connectionNames(), before);
    }

    void readOnlyFolderIsRefused()
    {
        const QString root = tb::test::testRoot();
        const QString folder = dir.filePath(QStringLiteral("readonly"));
        QVERIFY(QDir().mkpath(folder));
        const QString existing = folder + QStringLiteral("/library.sqlite3");
        {
            // A library file written earlier in the ordinary journal mode.
            RawDatabase raw(existing);
            QVERIFY(raw.exec(QStringLiteral("CREATE TABLE recordings (id TEXT PRIMARY KEY)")));
            QVERIFY(raw.exec(QStringLiteral("INSERT INTO recordings VALUES ('keep')")));
        }
        const QString notes = folder + QStringLiteral("/notes.sqlite3");
        {
            QFile file(notes);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("заметки\n");
        }
        // Taken before ownership and permissions change, as the reference for the comparison after
        // the attempts to open.
        const QByteArray existingBytes = fileBytes(existing);
        const QByteArray notesBytes = fileBytes(notes);

        if (geteuid() == 0) {
            // nobody needs to reach the folder and own what is in it, as a
            // user owns the files of their own read-only folder.
            for (const QString& step : {root, dir.path()}) {
                // A temporary folder is private to its owner, so the other user needs the right to
                // pass through it and its parent. Only the execute bit is added: passing through
                // is allowed, listing is not.
                QVERIFY(QFile::setPermissions(step, QFile::permissions(step) | QFile::ExeOther));
            }
            for (const QString& file : {folder, existing, notes}) {
                QVERIFY(::chown(QFile::encodeName(file).constData(), kNobody, kNobody) == 0);
            }
        }
        // Takes the write permission from the folder, not from the files in it. The files stay as
        // they were, but no new file can appear beside them, including the -wal and -shm files
        // that WAL mode needs.
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner |
                                                  QFile::ReadGroup | QFile::ExeGroup |
                                                  QFile::ReadOther | QFile::ExeOther));

        // Covers a valid database, a file that is not a database and a name that does not exist
        // yet. The constructor has to refuse all three.
        for (const QString& path : {existing, notes, folder + QStringLiteral("/new.sqlite3")}) {
            const auto [code, text] = openElsewhere(path);
            // Comparing with exactly 1 tells a reported refusal from an opened library, 0, and
            // from a copy that crashed or never finished, -1.
            QVERIFY2(code == 1,
                     qPrintable(QStringLiteral("%1: %2 %3").arg(path).arg(code).arg(text)));
            QVERIFY2(!text.trimmed().isEmpty(), qPrintable(path));
        }
        QCOMPARE(fileBytes(existing), existingBytes);
        QCOMPARE(fileBytes(notes), notesBytes);
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/new.sqlite3")));

        // Gives the write permission back so that the temporary folder can delete what is inside
        // when the tests end.
        QVERIFY(QFile::setPermissions(folder, QFile::permissions(folder) | QFile::WriteOwner));
    }

    void missingFoldersAreCreated()
    {
        // None of the three nested folders exists, so the constructor must create the whole chain
        // and not only the last level.
        const QString path = dir.filePath(QStringLiteral("deep/er/still/library.sqlite3"));
        Library library(path);
        QVERIFY(QFileInfo::exists(path));
    }

    void unopenablePathThrows()
    {
        // The parent "folder" is a plain file, so neither mkpath nor SQLite can help.
        const QString blocker = dir.filePath(QStringLiteral("blocker"));
        {
            QFile file(blocker);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
        }
        // As with files that are not databases, a constructor that throws must leave Qt's registry
        // of connections as it found it.
        const QStringList before = QSqlDatabase::connectionNames();
        try {
            Library library(blocker + QStringLiteral("/library.sqlite3"));
            QFAIL("opened a file under a plain file");
        } catch (const std::runtime_error& error) {
            // These words come from SQLite's own message for a file it cannot open, so the reason
            // reaches the caller and not just the fact of a failure.
            QVERIFY2(QString::fromUtf8(error.what()).contains(QStringLiteral("unable to open")),
                     error.what());
        }
        QCOMPARE(fileBytes(blocker), QByteArray("x"));
        QCOMPARE(QSqlDatabase::connectionNames(), before);
    }
};

// The variable is checked before the tests start; otherwise the copy started by openElsewhere()
// would run the whole suite and start further copies. Both roles create a QCoreApplication first,
// as Qt needs one to load its SQL driver plugins.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(kOpenOnlyVariable)) {
        QCoreApplication app(argc, argv);
        return openOnly(qEnvironmentVariable(kOpenOnlyVariable));
    }
    QCoreApplication app(argc, argv);
    LibraryTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_library.moc"
