/*
 * Decides at start whether the library file can be used, and replaces one that is damaged.
 * prepareLibrary drives the rest: it diagnoses the file, backs up a healthy one, and otherwise
 * moves a damaged one aside, offers the newest healthy backup and fills in rows from the recording
 * files in the folder. What one run tells the next is kept in file names beside the library: dated
 * backups and an open mark. prepareLibrary reads that mark, so it has to run before
 * markLibraryOpen sets it for the current run; markLibraryClosed clears it after a clean end.
 */
#include "library/libraryrepair.h"

#include "core/filesync.h"
#include "core/recording.h"
#include "library/library.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QUuid>
#include <QVariant>

#include <algorithm>
#include <exception>

namespace tb {

namespace {

constexpr int kKeptBackups = 3;
constexpr int kShownReasonLines = 3;
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;
// SQLite may report an extended code whose low byte is the primary one: 267 & 0xff is 11, so that
// kind of corruption is recognised too.
constexpr int kPrimaryCodeMask = 0xff;
// The first group of a UUID has eight hex digits, and recording file names carry just that group.
constexpr int kIdPrefixLength = 8;
constexpr auto kBackupInfix = ".backup-";
constexpr auto kDamagedInfix = ".damaged-";
constexpr auto kOpenMarkSuffix = ".in-use";
// Backup names rely on this shape: it sorts as text by date, matches the pattern in
// libraryBackups, and is the ten characters prepareLibrary cuts from the end of the name.
constexpr auto kBackupDateFormat = "yyyy-MM-dd";
// Used both to name damaged files and to read the start time out of recording names, so it must
// keep matching the pattern in addRecordingsFromFolder.
constexpr auto kStampFormat = "yyyy-MM-dd_HH-mm-ss";
constexpr auto kTitleTimeFormat = "dd.MM.yyyy HH:mm";
constexpr auto kShownDateFormat = "dd.MM.yyyy";

// A connection of its own that can only read, so that looking at a file
// never changes it.
class ReadOnlyConnection
{
public:
    // The random name keeps this connection apart from others in Qt's global registry. A failed
    // open is not thrown but kept for error(), so callers check isOpen() first.
    explicit ReadOnlyConnection(const QString& path)
        : name(QUuid::createUuid().toString(QUuid::WithoutBraces))
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        database.setDatabaseName(path);
        database.setConnectOptions(
            QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        opened = database.open();
        if (!opened)
            openError = database.lastError();
    }
    ~ReadOnlyConnection()
    {
        // Passing false fetches the connection without opening it. The temporary handle is gone
        // before removeDatabase runs, and queries on the connection must be gone too, which is why
        // callers declare them after this object.
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
    ReadOnlyConnection(const ReadOnlyConnection&) = delete;
    ReadOnlyConnection& operator=(const ReadOnlyConnection&) = delete;

    QSqlDatabase database() const { return QSqlDatabase::database(name, false); }
    bool isOpen() const { return opened; }
    const QSqlError& error() const { return openError; }

private:
    QString name;
    bool opened = false;
    QSqlError openError;
};

// Separates a broken file from one that merely cannot be read now; only the former lets
// prepareLibrary move the file away. Without a numeric code the error text decides.
bool isCorruption(const QSqlError& error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok) & kPrimaryCodeMask;
    if (ok && (code == kSqliteCorrupt || code == kSqliteNotADatabase))
        return true;
    const QString text = error.text();
    return text.contains(QLatin1String("malformed")) ||
           text.contains(QLatin1String("not a database"));
}

LibraryDiagnosis failedWith(const QSqlError& error)
{
    return {isCorruption(error) ? LibraryHealth::Damaged : LibraryHealth::Refused, error.text()};
}

QString backupPrefix(const QString& path)
{
    return QFileInfo(path).fileName() + QLatin1String(kBackupInfix);
}

// Moves the file and its write-ahead log aside under one new name, so that
// the two still belong together there. The shared-memory index is only a
// cache of the log and is dropped.
bool moveAside(const QString& path, const QDateTime& now, QString& movedTo, QString& error)
{
    movedTo = path + QLatin1String(kDamagedInfix) + now.toString(QLatin1String(kStampFormat));
    // A name already taken gets a counter, starting with "-2", so an earlier damaged file from the
    // same second is not in the way.
    for (int n = 2; QFileInfo::exists(movedTo); ++n)
        movedTo = path + QLatin1String(kDamagedInfix) + now.toString(QLatin1String(kStampFormat)) +
                  QLatin1Char('-') + QString::number(n);
    const QString wal = QStringLiteral("-wal");
    // The main file goes first: if it cannot be renamed, the log and the index are still in place
    // beside it.
    if (!QFile::rename(path, movedTo)) {
        error = QFile(path).errorString();
        return false;
    }
    // An empty log holds nothing worth keeping.
    if (QFileInfo(path + wal).size() > 0)
        QFile::rename(path + wal, movedTo + wal);
    else
        QFile::remove(path + wal);
    QFile::remove(path + QStringLiteral("-shm"));
    QString ignored;
    syncParentDirectory(path, ignored);
    return true;
}

// Copies the backup instead of moving it, so the backup stays available. The path must be free,
// because QFile::rename does not overwrite; moveAside has seen to that.
bool restore(const QString& backup, const QString& path, QString& error)
{
    const QString restoring = path + QStringLiteral(".restoring");
    // QFile::copy refuses an existing target, so a leftover from an interrupted restore would
    // block this one.
    QFile::remove(restoring);
    QFile source(backup);
    if (!source.copy(restoring)) {
        error = source.errorString();
        return false;
    }
    // The contents are synced before the rename, so the library's name does not come to stand for
    // data still unwritten.
    if (!syncFile(restoring, error) || !QFile::rename(restoring, path)) {
        // An error that is still empty here means the rename failed without a text of its own, so
        // the caller should pass error in empty.
        if (error.isEmpty())
            error = QCoreApplication::translate("tb::LibraryRepair", "не удалось переименовать %1")
                        .arg(restoring);
        QFile::remove(restoring);
        return false;
    }
    QString ignored;
    syncParentDirectory(path, ignored);
    return true;
}

// A check can return many findings, one per line; the dialog gets the first three, so "a\nb\nc\nd"
// becomes "a; b; c".
QString shortReason(const QString& reason)
{
    return reason.split(QLatin1Char('\n'), Qt::SkipEmptyParts)
        .mid(0, kShownReasonLines)
        .join(QLatin1String("; "));
}

} // namespace

// Damaged and Refused lead to different ends: prepareLibrary replaces a damaged file, but leaves a
// refused one untouched and reports the reason. A busy file or another program's tables must
// therefore come out as Refused.
LibraryDiagnosis diagnoseLibrary(const QString& path, bool thorough)
{
    if (!QFileInfo::exists(path))
        return {LibraryHealth::Absent, {}};
    const ReadOnlyConnection connection(path);
    if (!connection.isOpen())
        return failedWith(connection.error());
    QSqlQuery check(connection.database());
    // Reading the schema already proves the header and the first page.
    if (!check.exec(thorough ? QStringLiteral("PRAGMA quick_check")
                             : QStringLiteral("SELECT count(*) FROM sqlite_schema")))
        return failedWith(check.lastError());
    if (thorough) {
        QStringList findings;
        while (check.next())
            findings << check.value(0).toString();
        // A sound file yields exactly one row, "ok". Anything else counts as damage, including no
        // rows at all when reading stops early.
        if (findings != QStringList{QStringLiteral("ok")})
            return {LibraryHealth::Damaged, findings.join(QLatin1Char('\n'))};
    }
    try {
        const QString problem = librarySchemaProblem(connection.database());
        if (!problem.isEmpty())
            return {LibraryHealth::Refused, problem};
    } catch (const std::exception& e) {
        return {LibraryHealth::Refused, QString::fromUtf8(e.what())};
    }
    return {LibraryHealth::Healthy, {}};
}

// Adds a row for each recording file the library does not know and repairs rows whose file has
// moved. The result counts new rows only, not repaired ones. Errors from the library pass through
// as exceptions.
int addRecordingsFromFolder(Library& library, const QString& folder,
                            const DurationProbe& durationOf)
{
    // For "2024-05-01_10-20-30_0a1b2c3d.opus.part" the groups are the start time, "0a1b2c3d",
    // "opus" and ".part"; the last is empty for a finished file.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("([0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2})_([0-9a-f]{8})\\.("
                       "opus|mp3|wav)(\\.part)?")));
    const QLatin1String part(kPartSuffix);
    const auto stem = [part](QString name) {
        if (name.endsWith(part))
            name.chop(part.size());
        return name;
    };

    // Rows are matched by the name without ".part": a call that ended after
    // the backup was taken is the same recording under its final name.
    QHash<QString, Recording> known;
    // An empty filter and an invalid day select all rows.
    const QList<Recording> rows = library.list(QString(), QDate());
    for (const Recording& row : rows)
        known.insert(stem(QFileInfo(row.path).fileName()), row);

    const QDir dir(folder);
    int added = 0;
    // Sorting by name puts "x.opus" before "x.opus.part", so if both exist and neither is known,
    // the finished file gets the row and the partial one then matches it.
    const QStringList names = dir.entryList(QDir::Files, QDir::Name);
    for (const QString& name : names) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (!match.hasMatch())
            continue;
        const QString path = dir.absoluteFilePath(name);
        const bool unfinished = !match.captured(4).isEmpty();
        const auto found = known.find(stem(name));
        if (found != known.end()) {
            Recording& row = found.value();
            // A row whose own file still exists is left alone, even if the folder holds another
            // file of that name.
            if (row.path != path && !QFileInfo::exists(row.path)) {
                row.path = path;
                if (unfinished)
                    row.status = RecordingStatus::Interrupted;
                else if (row.status != RecordingStatus::Failed)
                    row.status = RecordingStatus::Ready;
                library.update(row);
            }
            continue;
        }

        QDateTime local = QDateTime::fromString(match.captured(1), QLatin1String(kStampFormat));
        // The pattern checks digits only, so a month 13 gets this far and is dropped here.
        if (!local.isValid())
            continue;
        // Keeps the clock reading and only attaches the zone: 10:20:30 in a UTC+3 zone is stored
        // as 07:20:30 UTC, while the title shows 10:20.
        local.setTimeZone(QTimeZone::systemTimeZone());
        Recording recording;
        // The file's eight digits plus a random UUID from its first hyphen on make a full-length
        // id that still matches the file name.
        recording.id = match.captured(2) +
                       QUuid::createUuid().toString(QUuid::WithoutBraces).mid(kIdPrefixLength);
        recording.title = QCoreApplication::translate("tb::LibraryRepair", "Тембрел — ") +
                          local.toString(QLatin1String(kTitleTimeFormat));
        recording.path = path;
        recording.format = match.captured(3);
        recording.timezone = QString::fromUtf8(QTimeZone::systemTimeZoneId());
        recording.started = local.toUTC();
        // Without a probe the duration is 0, and a finished recording then ends at the moment it
        // started.
        recording.durationMs = durationOf ? durationOf(path) : 0;
        recording.status = unfinished ? RecordingStatus::Interrupted : RecordingStatus::Ready;
        if (!unfinished)
            recording.ended = recording.started.addMSecs(recording.durationMs);
        library.insert(recording);
        known.insert(stem(name), recording);
        ++added;
    }
    return added;
}

// Returns the newest first, and both callers depend on it: backUpLibrary deletes from the tail,
// prepareLibrary takes the first healthy one.
QStringList libraryBackups(const QString& path)
{
    const QFileInfo info(path);
    static const QRegularExpression date(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{4}-[0-9]{2}-[0-9]{2}")));
    const QString prefix = backupPrefix(path);
    QStringList result;
    const QStringList names = info.dir().entryList({prefix + QLatin1Char('*')}, QDir::Files);
    for (const QString& name : names) {
        // The wildcard also catches names such as a pending ".tmp" copy; requiring a bare date
        // after the prefix drops them.
        if (date.match(name.mid(prefix.size())).hasMatch())
            result << info.dir().absoluteFilePath(name);
    }
    // The dates sort as text.
    std::sort(result.begin(), result.end(), std::greater<>());
    return result;
}

// Makes at most one backup a day. Failures are silent and do not stop the start; with today's
// backup still absent, the next start checks thoroughly and tries again.
void backUpLibrary(const QString& path, const QDateTime& now)
{
    const QString backup =
        path + QLatin1String(kBackupInfix) + now.date().toString(QLatin1String(kBackupDateFormat));
    if (QFileInfo::exists(backup))
        return;
    // Written under a name no listing takes for a backup, and renamed only
    // once whole: a half-written copy must never be offered.
    const QString pending = backup + QStringLiteral(".tmp");
    QFile::remove(pending);
    {
        // The block closes the connection before the copy is synced and renamed.
        const ReadOnlyConnection connection(path);
        if (!connection.isOpen())
            return;
        QSqlQuery vacuum(connection.database());
        vacuum.prepare(QStringLiteral("VACUUM INTO ?"));
        vacuum.addBindValue(pending);
        if (!vacuum.exec()) {
            QFile::remove(pending);
            return;
        }
    }
    QString ignored;
    if (!syncFile(pending, ignored) || !QFile::rename(pending, backup)) {
        QFile::remove(pending);
        return;
    }
    const QStringList backups = libraryBackups(path);
    // Runs only once the new backup is in place, so a failed attempt costs no old one. With four
    // backups, index 3, the oldest, goes.
    for (qsizetype i = kKeptBackups; i < backups.size(); ++i)
        QFile::remove(backups.at(i));
    syncParentDirectory(path, ignored);
}

// The mark's existence is the whole message; a run that ends without markLibraryClosed leaves it
// for the next prepareLibrary.
void markLibraryOpen(const QString& path)
{
    QFile mark(path + QLatin1String(kOpenMarkSuffix));
    if (mark.open(QIODevice::WriteOnly))
        mark.close();
}

void markLibraryClosed(const QString& path)
{
    QFile::remove(path + QLatin1String(kOpenMarkSuffix));
}

// Returns true when the path holds a usable library or nothing at all, and false with error filled
// when the start cannot go on with it.
bool prepareLibrary(const QString& path, const QString& recordingsFolder,
                    const DurationProbe& durationOf, const LibraryPrompts& prompts, QString& error)
{
    // Taken once, so that the check and the backup agree on the day even across midnight.
    const QDateTime now = QDateTime::currentDateTime();
    // Reading every page costs time in proportion to the library, so it is
    // done once a day (with the backup, which reads them all anyway) and
    // after any start that did not end cleanly, when damage is likeliest.
    const QString todaysBackup =
        path + QLatin1String(kBackupInfix) + now.date().toString(QLatin1String(kBackupDateFormat));
    const bool thorough = !QFileInfo::exists(todaysBackup) ||
                          QFileInfo::exists(path + QLatin1String(kOpenMarkSuffix));
    const LibraryDiagnosis diagnosis = diagnoseLibrary(path, thorough);
    switch (diagnosis.health) {
    case LibraryHealth::Absent:
        return true;
    case LibraryHealth::Healthy:
        // If today's backup is absent, the check above was thorough, so a new backup is made only
        // from a file that passed it.
        backUpLibrary(path, now);
        return true;
    case LibraryHealth::Refused:
        error = diagnosis.reason;
        return false;
    case LibraryHealth::Damaged:
        break;
    }

    QString movedTo;
    if (!moveAside(path, now, movedTo, error)) {
        error =
            QCoreApplication::translate(
                "tb::LibraryRepair", "Библиотека записей повреждена, и её не удалось отложить: ") +
            error;
        return false;
    }
    const QString what =
        QCoreApplication::translate(
            "tb::LibraryRepair",
            "Библиотека записей повреждена (%1). Повреждённый файл сохранён как «%2».")
            .arg(shortReason(diagnosis.reason), QFileInfo(movedTo).fileName());
    const QString folder = QDir::toNativeSeparators(recordingsFolder);

    QString backup;
    const QStringList backups = libraryBackups(path);
    for (const QString& candidate : backups) {
        // Backups can be damaged too, so older ones are tried until one passes.
        if (diagnoseLibrary(candidate).health == LibraryHealth::Healthy) {
            backup = candidate;
            break;
        }
    }

    if (!backup.isEmpty()) {
        const QString date = QDate::fromString(QFileInfo(backup).fileName().right(10),
                                               QLatin1String(kBackupDateFormat))
                                 .toString(QLatin1String(kShownDateFormat));
        const bool take = prompts.ask(
            what + QCoreApplication::translate(
                       "tb::LibraryRepair", "\n\nЕсть исправная резервная копия библиотеки от "
                                            "%1. Восстановить библиотеку из неё? Записи, которых "
                                            "в копии нет, будут добавлены по файлам из папки "
                                            "«%2».\n\n«Нет» — собрать список записей заново "
                                            "только по файлам в папке, без прежних названий и "
                                            "журналов событий.")
                       .arg(date, folder));
        // Declining leaves the path free, and the list is then built from the folder alone.
        if (take && !restore(backup, path, error)) {
            error =
                QCoreApplication::translate(
                    "tb::LibraryRepair", "Не удалось восстановить резервную копию библиотеки: ") +
                error;
            return false;
        }
    }

    try {
        Library library(path);
        const int added = addRecordingsFromFolder(library, folder, durationOf);
        // Where a backup was offered, the question has already explained the outcome, so only a
        // rebuild without one is announced.
        if (backup.isEmpty())
            prompts.tell(what + QCoreApplication::translate(
                                    "tb::LibraryRepair",
                                    "\n\nСписок записей собран заново по файлам из "
                                    "папки «%1», найдено записей: %2. Прежние названия "
                                    "и журналы событий восстановить не удалось.")
                                    .arg(folder, QString::number(added)));
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

} // namespace tb
