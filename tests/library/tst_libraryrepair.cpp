/*
 * Damages library files on purpose and checks what prepareLibrary makes of them, along with the
 * daily backups it relies on. initTestCase writes one shared folder of recordings with known names
 * and lengths, and the tests read it through the members folder and recordings. A test typically
 * takes a new path from freshLibrary, fills it, spoils the bytes on disk, runs prepareLibrary with
 * prompts that log or answer, then compares the rows with what the file names promise. Bytes are
 * spoiled after the Library object is gone, so no open connection sees the change.
 */
#include "library/library.h"
#include "library/libraryrepair.h"
#include "media/mediaduration.h"
#include "tests/support/mediafiles.h"
#include "tests/support/testpaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <stdexcept>

using namespace tb;

namespace {

// Encoded files rarely have exactly the length asked for, so a measured duration may be off by
// this much either way.
constexpr qint64 kDurationToleranceMs = 100;
// Used as the unit for damage: bytes 4096 to 8191 are the second page. Leaving the first page
// alone keeps the SQLite header readable, so the file still looks like a database until the bad
// page is reached.
constexpr qint64 kPageSize = 4096;

// Returns an empty array when the file can't be opened, which a caller can't tell from an empty
// file.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the whole content. A short write counts as failure, so a test doesn't go on with a
// half-written file.
bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// Changes a database through plain SQL, without the Library class and its checks. After the first
// failure the remaining statements are skipped, because ok is tested before each exec.
bool rawExec(const QString& path, const QStringList& statements)
{
    // A name of its own keeps this connection apart from others in Qt's global list.
    const QString name = QUuid::createUuid().toString();
    bool ok = true;
    {
        // The inner block ends the life of the database handle and the queries before
        // removeDatabase, which warns that the connection is still in use if a handle is left.
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        database.setDatabaseName(path);
        ok = database.open();
        for (const QString& statement : statements) {
            QSqlQuery query(database);
            ok = ok && query.exec(statement);
        }
        database.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// What a recording in the folder should come back as after a rebuild.
struct Expected
{
    // The name carries the facts a rebuild can use: local start time, eight characters of the id,
    // and format. "2024-05-03_09-15-00_2c3d4e5f.wav.part" gives 09:15:00 on 3 May 2024, "2c3d4e5f"
    // and "wav".
    QString name;
    RecordingStatus status;
    qint64 durationMs; // -1: whatever the cut file still holds, but more than 0
};

} // namespace

// The tests share the recordings folder, which they leave unchanged, while library files are made
// anew for each run of a test, so rows can be run singly or in another order.
class LibraryRepairTest : public QObject
{
    Q_OBJECT

    QString root;
    QString folder;
    // Filled once in initTestCase. The tests rely on the order: the first two entries are finished
    // recordings, the last two interrupted ones.
    QList<Expected> recordings;
    int counter = 0;

    // Makes the directory and returns a path in it where no library exists yet. Each call counts
    // up (data1, data2 and so on), so backups and set-aside files of one run can't be counted in
    // another.
    QString freshLibrary()
    {
        const QString dataDir = root + QStringLiteral("/data%1").arg(++counter);
        QDir().mkpath(dataDir);
        return dataDir + QStringLiteral("/library.sqlite3");
    }

    // A library the way the program leaves it: every recording of the folder
    // with a title of its own and an event, and enough rows to span pages.
    void fillLibrary(const QString& path, const QList<Expected>& which)
    {
        // Closed when the function returns, so the caller may then read or overwrite the file
        // directly.
        Library library(path);
        for (const Expected& entry : which) {
            Recording recording;
            // The first eight characters come from the file name and the rest from a fresh UUID:
            // "0a1b2c3d" plus "-xxxx-..." gives an id of the usual 36 characters. checkListed can
            // then compare the start of the id even after a rebuild.
            recording.id = entry.name.section(QLatin1Char('_'), 2, 2).left(8) +
                           QUuid::createUuid().toString(QUuid::WithoutBraces).mid(8);
            recording.title = QStringLiteral("Планёрка ") + entry.name;
            recording.path = folder + QLatin1Char('/') + entry.name;
            recording.format = entry.name.section(QLatin1Char('.'), 1, 1);
            recording.timezone = QStringLiteral("UTC");
            // Deliberately not the time in the file name. checkListed expects the time from the
            // name, so it would fail on rows that merely survived from this library.
            recording.started = QDateTime::currentDateTimeUtc();
            recording.status = entry.status;
            library.insert(recording);
            // The long text makes the file grow by about 3000 bytes per recording, which
            // damagedLibraries needs to get past four pages.
            library.event(recording.id, QStringLiteral("note"),
                          {{QStringLiteral("text"), QString(3000, QLatin1Char('n'))}});
        }
    }

    // Opens the library the ordinary way and compares it with the names and lengths in which. The
    // row count is checked first, so an extra row fails as well as a missing one. Rows are looked
    // up by path, since their order is not part of the check.
    void checkListed(const QString& path, const QList<Expected>& which)
    {
        Library library(path);
        const QList<Recording> rows = library.list(QString(), QDate());
        QCOMPARE(rows.size(), which.size());
        for (const Expected& entry : which) {
            const QString file = folder + QLatin1Char('/') + entry.name;
            const auto row = std::find_if(rows.begin(), rows.end(),
                                          [&file](const Recording& r) { return r.path == file; });
            QVERIFY2(row != rows.end(), qPrintable(entry.name));
            QCOMPARE(row->status, entry.status);
            QCOMPARE(row->id.left(8), entry.name.section(QLatin1Char('_'), 2, 2).left(8));
            QCOMPARE(row->format, entry.name.section(QLatin1Char('.'), 1, 1));
            // The first 19 characters are the start in local time, while the library is expected
            // to hold UTC, so the value is converted before comparing. This keeps the test
            // independent of the machine's time zone.
            const QDateTime local =
                QDateTime::fromString(entry.name.left(19), QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
            QCOMPARE(row->started, local.toUTC());
            if (entry.durationMs < 0)
                QVERIFY2(row->durationMs > 0, qPrintable(entry.name));
            else
                QVERIFY2(qAbs(row->durationMs - entry.durationMs) <= kDurationToleranceMs,
                         qPrintable(QStringLiteral("%1: %2").arg(entry.name).arg(row->durationMs)));
        }
    }

    // Lists the copies set aside next to the library. The entries are bare file names, so a caller
    // has to add the directory before reading one.
    static QStringList damagedFiles(const QString& path)
    {
        return QFileInfo(path).dir().entryList({QStringLiteral("library.sqlite3.damaged-*")},
                                               QDir::Files);
    }

private slots:
    // Runs once before the tests. Each file is made by a real encoder so that its duration can be
    // measured, and the last two are then altered to look like recordings that were broken off.
    void initTestCase()
    {
        root = test::testRoot() + QStringLiteral("/repair");
        folder = root + QStringLiteral("/recordings");
        QVERIFY(QDir().mkpath(folder));
        QString error;
        recordings = {
            {QStringLiteral("2024-05-01_10-20-30_0a1b2c3d.opus"), RecordingStatus::Ready, 2000},
            {QStringLiteral("2024-05-02_11-00-00_1b2c3d4e.mp3"), RecordingStatus::Ready, 1000},
            {QStringLiteral("2024-05-03_09-15-00_2c3d4e5f.wav.part"), RecordingStatus::Interrupted,
             3000},
            {QStringLiteral("2024-05-04_18-45-10_3d4e5f60.opus.part"), RecordingStatus::Interrupted,
             -1},
        };
        QVERIFY2(test::makeTone(folder + QLatin1Char('/') + recordings[0].name, "opus", 2, error),
                 qPrintable(error));
        QVERIFY2(test::makeTone(folder + QLatin1Char('/') + recordings[1].name, "mp3", 1, error),
                 qPrintable(error));
        // An interrupted WAV: its header still says it holds nothing.
        const QString wav = folder + QLatin1Char('/') + recordings[2].name;
        QVERIFY2(test::makeTone(wav, "wav", 3, error), qPrintable(error));
        QByteArray bytes = fileBytes(wav);
        // Two sizes are zeroed: the one at bytes 4 to 7, after the RIFF tag, and the one in the
        // four bytes after the "data" tag. The samples stay, so 3000 ms is still the expected
        // length.
        const qsizetype data = bytes.indexOf("data");
        memset(bytes.data() + 4, 0, 4);
        memset(bytes.data() + data + 4, 0, 4);
        QVERIFY(writeBytes(wav, bytes));
        // An interrupted Opus: cut in the middle of a page.
        const QString opus = folder + QLatin1Char('/') + recordings[3].name;
        QVERIFY2(test::makeTone(opus, "opus", 3, error), qPrintable(error));
        bytes = fileBytes(opus);
        // Keeps 60 percent of the bytes. How much audio that is depends on the encoder, which is
        // why the entry expects -1, meaning just more than zero.
        QVERIFY(writeBytes(opus, bytes.left(bytes.size() * 6 / 10)));
        // Not a recording of ours: left out.
        QVERIFY(writeBytes(folder + QStringLiteral("/notes.opus"), "x"));
    }

    // The rows fall into two groups. Damage to the bytes leads to a rebuild and a message to the
    // user, while a readable database of the wrong kind or version is refused with an error and
    // left alone.
    void damagedLibraries_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("rebuilt");
        QTest::addColumn<QString>("message");
        QTest::newRow("random bytes") << "random" << true << "Библиотека записей повреждена";
        QTest::newRow("truncated") << "truncated" << true << "Библиотека записей повреждена";
        QTest::newRow("bad page") << "page" << true << "Библиотека записей повреждена";
        QTest::newRow("newer version")
            << "newer" << false << "Библиотека создана более новой версией Tembrel";
        QTest::newRow("foreign schema")
            << "foreign" << false << "Файл не является библиотекой Tembrel";
    }

    // Each row damages a filled library that has no backup, so prepareLibrary has nothing to offer
    // and must either rebuild from the folder or refuse. The later checks split on rebuilt.
    void damagedLibraries()
    {
        QFETCH(QString, damage);
        QFETCH(bool, rebuilt);
        QFETCH(QString, message);
        const QString path = freshLibrary();
        fillLibrary(path, recordings);
        QByteArray bytes = fileBytes(path);
        // Guards the damage below: with too few pages, overwriting the second one or cutting the
        // file in half would not test what the row is named for.
        QVERIFY(bytes.size() > 4 * kPageSize);
        if (damage == QLatin1String("random")) {
            // A fixed formula instead of a random source, so each run sees the same bytes. The
            // first one is 13 >> 2 = 3, which already breaks the SQLite header.
            for (qsizetype i = 0; i < bytes.size(); ++i)
                bytes[i] = char((i * 7919 + 13) >> 2);
        } else if (damage == QLatin1String("truncated")) {
            bytes.truncate(bytes.size() / 2);
        } else if (damage == QLatin1String("page")) {
            for (qsizetype i = kPageSize; i < 2 * kPageSize; ++i)
                bytes[i] = char(0x5a);
        }
        // These two rows change the file through SQL, as it has to stay a valid database; the
        // others write the altered bytes back.
        if (damage == QLatin1String("newer")) {
            QVERIFY(rawExec(path, {QStringLiteral("PRAGMA user_version=7")}));
        } else if (damage == QLatin1String("foreign")) {
            // Removed first so the new database holds nothing but the foreign table. It gets a
            // user_version too, so a version number alone must not make a file pass as a library.
            QFile::remove(path);
            QVERIFY(rawExec(path, {QStringLiteral("CREATE TABLE notes (text TEXT)"),
                                   QStringLiteral("INSERT INTO notes VALUES ('купить хлеб')"),
                                   QStringLiteral("PRAGMA user_version=2")}));
        } else {
            QVERIFY(writeBytes(path, bytes));
        }
        // Taken after the damage, so it serves both outcomes: a refused file must still equal it,
        // and after a rebuild the copy set aside must.
        const QByteArray before = fileBytes(path);

        QStringList asked;
        QStringList told;
        // The first callback answers a question and the second takes a message. Both log their
        // text, so the test can also prove that nothing was asked.
        const LibraryPrompts prompts{[&asked](const QString& q) {
                                         asked << q;
                                         return true;
                                     },
                                     [&told](const QString& m) { told << m; }};
        QString error;
        const bool usable = prepareLibrary(path, folder, &mediaDurationMs, prompts, error);
        QCOMPARE(usable, rebuilt);
        // No backup exists here, so there is nothing to ask about in either outcome.
        QCOMPARE(asked, QStringList());
        if (!rebuilt) {
            // Refused before anything was written: the file is as it was, and
            // opening it the ordinary way says the same.
            QCOMPARE(error, message);
            QCOMPARE(told, QStringList());
            QCOMPARE(fileBytes(path), before);
            QCOMPARE(damagedFiles(path), QStringList());
            try {
                // The constructor is expected to throw. QFAIL covers the case where it returns
                // normally.
                Library library(path);
                QFAIL("a refused file was opened");
            } catch (const std::runtime_error& e) {
                QCOMPARE(QString::fromUtf8(e.what()), message);
            }
            QCOMPARE(fileBytes(path), before);
            return;
        }

        // A single message has to carry the reason, the number of recordings found and the name of
        // the set-aside copy. The folder holds five files, but notes.opus doesn't count, hence 4.
        QCOMPARE(told.size(), 1);
        QVERIFY2(told.first().startsWith(message), qPrintable(told.first()));
        QVERIFY2(told.first().contains(QStringLiteral("найдено записей: 4")),
                 qPrintable(told.first()));
        const QStringList aside = damagedFiles(path);
        QCOMPARE(aside.size(), 1);
        QVERIFY2(told.first().contains(aside.first()), qPrintable(told.first()));
        QCOMPARE(fileBytes(QFileInfo(path).dir().filePath(aside.first())), before);
        QCOMPARE(diagnoseLibrary(path).health, LibraryHealth::Healthy);
        checkListed(path, recordings);
    }

    // Every page is read at the first start of a day and after a start that
    // did not end cleanly; a damaged page is then found although today's
    // backup exists.
    void damageFoundOnceADayOrAfterAnUncleanEnd_data()
    {
        QTest::addColumn<bool>("backupToday");
        QTest::addColumn<bool>("uncleanEnd");
        QTest::newRow("first start of the day") << false << false;
        QTest::newRow("after a crash") << true << true;
    }

    // Damages one page in the middle of an otherwise good file, which opening alone might not
    // notice. In both rows the damage must be found and the library rebuilt from the folder.
    void damageFoundOnceADayOrAfterAnUncleanEnd()
    {
        QFETCH(bool, backupToday);
        QFETCH(bool, uncleanEnd);
        const QString path = freshLibrary();
        fillLibrary(path, recordings);
        if (backupToday)
            backUpLibrary(path, QDateTime::currentDateTime());
        // Sets up how the last session ended: open without closed stands for a crash. The page is
        // damaged only after these calls, so they still work on a sound library.
        markLibraryOpen(path);
        if (!uncleanEnd)
            markLibraryClosed(path);
        QByteArray bytes = fileBytes(path);
        for (qsizetype i = kPageSize; i < 2 * kPageSize; ++i)
            bytes[i] = char(0x5a);
        QVERIFY(writeBytes(path, bytes));

        QStringList told;
        // Declines a backup if one is offered, as can happen in the row with today's copy, so both
        // rows end in a rebuild that checkListed can verify in full.
        const LibraryPrompts prompts{[](const QString&) { return false; },
                                     [&told](const QString& m) { told << m; }};
        QString error;
        QVERIFY2(prepareLibrary(path, folder, &mediaDurationMs, prompts, error), qPrintable(error));
        QCOMPARE(damagedFiles(path).size(), 1);
        checkListed(path, recordings);
    }

    void backupIsOfferedFirst_data()
    {
        QTest::addColumn<bool>("take");
        QTest::addColumn<bool>("newestDamaged");
        QTest::newRow("taken") << true << false;
        QTest::newRow("declined") << false << false;
        QTest::newRow("newest backup damaged too") << true << true;
    }

    // A backup holding two of the four recordings lies beside a damaged library. Whatever the
    // answer, all four must be listed afterwards; the titles show which way was taken.
    void backupIsOfferedFirst()
    {
        QFETCH(bool, take);
        QFETCH(bool, newestDamaged);
        const QString path = freshLibrary();
        // The backup knows the first two; the others were recorded after it.
        fillLibrary(path, recordings.mid(0, 2));
        const QDateTime now = QDateTime::currentDateTime();
        backUpLibrary(path, now.addDays(-2));
        if (newestDamaged) {
            // A newer backup cut to 4196 bytes, a little over one page. It must be passed over in
            // favour of the one from two days ago.
            backUpLibrary(path, now.addDays(-1));
            const QString newest = libraryBackups(path).first();
            QVERIFY(writeBytes(newest, fileBytes(newest).left(kPageSize + 100)));
        }
        // Without this the second fillLibrary would add to the first library and list the first
        // two recordings twice.
        QFile::remove(path);
        fillLibrary(path, recordings);
        QByteArray bytes = fileBytes(path);
        for (qsizetype i = kPageSize; i < 2 * kPageSize; ++i)
            bytes[i] = char(0x5a);
        QVERIFY(writeBytes(path, bytes));

        QStringList asked;
        QStringList told;
        const LibraryPrompts prompts{[&asked, take](const QString& q) {
                                         asked << q;
                                         return take;
                                     },
                                     [&told](const QString& m) { told << m; }};
        QString error;
        QVERIFY2(prepareLibrary(path, folder, &mediaDurationMs, prompts, error), qPrintable(error));
        // With a backup to offer, the question is the one thing the user sees, even when it is
        // declined.
        QCOMPARE(told, QStringList());
        QCOMPARE(asked.size(), 1);
        // The date of the older backup in each row, as the newer one exists only in damaged form.
        const QString offered = now.addDays(-2).toString(QStringLiteral("dd.MM.yyyy"));
        QVERIFY2(asked.first().contains(offered), qPrintable(asked.first()));
        QCOMPARE(damagedFiles(path).size(), 1);

        Library library(path);
        const QList<Recording> rows = library.list(QString(), QDate());
        QCOMPARE(rows.size(), recordings.size());
        // A title starting with "Планёрка " was written by fillLibrary, so it can only have come
        // from the backup. Taking it keeps 2 titles with their events and the other two rows come
        // from the folder; declining keeps 0.
        int keptTitles = 0;
        for (const Recording& row : rows) {
            if (row.title.startsWith(QStringLiteral("Планёрка "))) {
                ++keptTitles;
                QCOMPARE(library.events(row.id).size(), 1);
            }
        }
        QCOMPARE(keptTitles, take ? 2 : 0);
    }

    // Asks for a backup twice a day on five days, 1 to 5 June. The second call of a day must not
    // add a file, and of the five days the copies of 3, 4 and 5 June remain, newest first.
    void backupsAreDailyAndTheLastThreeKept()
    {
        const QString path = freshLibrary();
        fillLibrary(path, recordings.mid(0, 1));
        const QDateTime start(QDate(2024, 6, 1), QTime(9, 0));
        for (int day = 0; day < 5; ++day) {
            backUpLibrary(path, start.addDays(day));
            backUpLibrary(path, start.addDays(day).addSecs(3600));
        }
        const QStringList backups = libraryBackups(path);
        QCOMPARE(backups.size(), 3);
        QVERIFY(backups.first().endsWith(QStringLiteral("library.sqlite3.backup-2024-06-05")));
        QVERIFY(backups.last().endsWith(QStringLiteral("library.sqlite3.backup-2024-06-03")));
        for (const QString& backup : backups)
            QCOMPARE(diagnoseLibrary(backup).health, LibraryHealth::Healthy);
        // No temporary file may be left beside the finished backups.
        QCOMPARE(QFileInfo(path).dir().entryList({QStringLiteral("*.tmp")}, QDir::Files),
                 QStringList());
        // A healthy start takes today's copy.
        QString error;
        // No duration function and no prompts are passed: a sound library has to start without
        // measuring, asking or telling.
        QVERIFY(prepareLibrary(path, folder, {}, {}, error));
        QCOMPARE(libraryBackups(path).first(),
                 path + QStringLiteral(".backup-") +
                     QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
    }
};

QTEST_GUILESS_MAIN(LibraryRepairTest)
#include "tst_libraryrepair.moc"
