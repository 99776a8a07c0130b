#include "library/library.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QUuid>
#include <QVariant>

#include <stdexcept>

namespace tb {

namespace {

constexpr auto kDriver = "QSQLITE";

constexpr auto kCreateRecordings =
    "CREATE TABLE IF NOT EXISTS recordings (id TEXT PRIMARY KEY,title TEXT NOT NULL,path TEXT NOT "
    "NULL,format TEXT NOT NULL,timezone TEXT NOT NULL,started TEXT NOT NULL,ended TEXT,duration_ms "
    "INTEGER NOT NULL DEFAULT 0,status TEXT NOT NULL,details TEXT NOT NULL DEFAULT '{}')";
constexpr auto kCreateEvents =
    "CREATE TABLE IF NOT EXISTS events (recording_id TEXT NOT NULL REFERENCES recordings(id) ON "
    "DELETE CASCADE,at TEXT NOT NULL,kind TEXT NOT NULL,details TEXT NOT NULL)";

// Connection settings first: they write nothing, and reading the schema
// must already wait for another connection's lock.
constexpr const char* kConnectionStatements[] = {
    "PRAGMA busy_timeout=5000",
    "PRAGMA foreign_keys=ON",
};
// Run only once the file is known to be ours.
constexpr const char* kOpeningStatements[] = {
    "PRAGMA journal_mode=WAL",
    kCreateRecordings,
    kCreateEvents,
};
constexpr auto kSetVersion = "PRAGMA user_version=1";

constexpr auto kMarkInterrupted = "UPDATE recordings SET status='interrupted' WHERE status IN "
                                  "('starting','recording','paused','finalizing')";
constexpr auto kInsert = "INSERT INTO recordings(id,title,path,format,timezone,started,ended,"
                         "duration_ms,status,details) VALUES(?,?,?,?,?,?,?,?,?,?)";
constexpr auto kUpdate =
    "UPDATE recordings SET path=?,started=?,ended=?,duration_ms=?,status=?,details=? WHERE id=?";
constexpr auto kRename = "UPDATE recordings SET title=? WHERE id=?";
constexpr auto kRemove = "DELETE FROM recordings WHERE id=?";
constexpr auto kInsertEvent = "INSERT INTO events VALUES(?,?,?,?)";
constexpr auto kSelectEvents =
    "SELECT at,kind,details FROM events WHERE recording_id=? ORDER BY rowid";
constexpr auto kSelectRecordings = "SELECT id,title,path,format,timezone,started,ended,duration_ms,"
                                   "status,details FROM recordings ORDER BY started DESC";

constexpr int kSchemaVersion = 1;

// Length of "2024-05-01T10:20:30.123Z", the only form this library writes.
constexpr int kIsoUtcLength = 24;
// Distinct details texts remembered during one listing. Rows mostly repeat a
// handful of settings combinations; the bound keeps a catalogue of unique
// texts from growing the table without gaining anything.
constexpr int kDetailsCacheLimit = 256;

[[noreturn]] void fail(const QSqlError& error)
{
    throw std::runtime_error(error.text().toStdString());
}

QSqlQuery prepared(const QSqlDatabase& database, const char* statement)
{
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!query.prepare(QString::fromLatin1(statement))) {
        fail(query.lastError());
    }
    return query;
}

void checked(QSqlQuery& query)
{
    if (!query.exec()) {
        fail(query.lastError());
    }
}

// The SQLite driver binds a null QString as NULL, which the NOT NULL columns
// refuse; an absent text is stored as an empty one instead.
QString nonNull(const QString& text)
{
    return text.isNull() ? QString::fromLatin1("", 0) : text;
}

QString timeText(const QDateTime& time)
{
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QString jsonText(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QJsonObject jsonObject(const QString& text)
{
    if (text.isEmpty()) {
        return {};
    }
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

int digits(const QString& text, int from, int count)
{
    int value = 0;
    for (int i = from; i < from + count; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9') {
            return -1;
        }
        value = value * 10 + (c - u'0');
    }
    return value;
}

// Listing parses two times per row, so the exact form written here is read
// without the general ISO parser; anything else is left to Qt.
QDateTime parseTime(const QString& text)
{
    if (text.isEmpty()) {
        return {};
    }
    if (text.size() == kIsoUtcLength && text.at(4) == u'-' && text.at(7) == u'-' &&
        text.at(10) == u'T' && text.at(13) == u':' && text.at(16) == u':' && text.at(19) == u'.' &&
        text.at(23) == u'Z') {
        const QDate date(digits(text, 0, 4), digits(text, 5, 2), digits(text, 8, 2));
        const QTime time(digits(text, 11, 2), digits(text, 14, 2), digits(text, 17, 2),
                         digits(text, 20, 3));
        if (digits(text, 0, 4) >= 0 && date.isValid() && time.isValid()) {
            return QDateTime(date, time, Qt::UTC);
        }
    }
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

// Zones are looked up once per listing: building a QTimeZone from its id
// costs far more than converting a time with it.
class ZoneCache
{
public:
    const QTimeZone& zone(const QString& id)
    {
        auto found = zones.constFind(id);
        if (found == zones.constEnd()) {
            QTimeZone zone(id.toUtf8());
            found = zones.insert(id, zone.isValid() ? zone : QTimeZone::systemTimeZone());
        }
        return found.value();
    }

private:
    QHash<QString, QTimeZone> zones;
};

// Parsing JSON is the costliest part of building a row, and the details of
// one user's recordings are nearly always one of a few settings combinations.
class DetailsCache
{
public:
    QJsonObject object(const QString& text)
    {
        const auto found = objects.constFind(text);
        if (found != objects.constEnd()) {
            return found.value();
        }
        QJsonObject parsed = jsonObject(text);
        if (objects.size() < kDetailsCacheLimit) {
            objects.insert(text, parsed);
        }
        return parsed;
    }

private:
    QHash<QString, QJsonObject> objects;
};

bool startsOnDay(const QDateTime& started, const QString& zoneId, const QDate& day,
                 ZoneCache& zones)
{
    if (!started.isValid()) {
        return false;
    }
    // No zone is a whole day away from UTC, so a start more than a day off
    // cannot fall on the day in any zone.
    const QDateTime utc = started.toUTC();
    if (qAbs(utc.date().daysTo(day)) > 1) {
        return false;
    }
    return utc.toTimeZone(zones.zone(zoneId)).date() == day;
}

} // namespace

int libraryVersion(const QSqlDatabase& database)
{
    QSqlQuery query = prepared(database, "PRAGMA user_version");
    checked(query);
    return query.next() ? query.value(0).toInt() : 0;
}

QString librarySchemaProblem(const QSqlDatabase& database)
{
    const QHash<QString, QStringList> expected = {
        {QStringLiteral("recordings"),
         {QStringLiteral("id"), QStringLiteral("title"), QStringLiteral("path"),
          QStringLiteral("format"), QStringLiteral("timezone"), QStringLiteral("started"),
          QStringLiteral("ended"), QStringLiteral("duration_ms"), QStringLiteral("status"),
          QStringLiteral("details")}},
        {QStringLiteral("events"),
         {QStringLiteral("recording_id"), QStringLiteral("at"), QStringLiteral("kind"),
          QStringLiteral("details")}},
    };
    QSqlQuery tables = prepared(database, "SELECT name FROM sqlite_master WHERE type='table' AND "
                                          "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    checked(tables);
    QStringList names;
    while (tables.next())
        names << tables.value(0).toString();

    // Ours if each of our tables that is there has our columns; a newer
    // version may have added tables and columns of its own, an older
    // version of this one never does.
    bool ours = true;
    bool unknownTables = false;
    for (const QString& name : std::as_const(names)) {
        const auto columns = expected.constFind(name);
        if (columns == expected.constEnd()) {
            unknownTables = true;
            continue;
        }
        QSqlQuery info = prepared(database, "SELECT name FROM pragma_table_info(?)");
        info.addBindValue(name);
        checked(info);
        QStringList present;
        while (info.next())
            present << info.value(0).toString();
        for (const QString& column : *columns)
            ours = ours && present.contains(column);
    }
    const bool hasRecordings = names.contains(QStringLiteral("recordings"));
    const QString foreign = QStringLiteral("Файл не является библиотекой Tembrel");
    if (!ours || (unknownTables && !hasRecordings))
        return foreign;
    if (libraryVersion(database) > kSchemaVersion)
        return QStringLiteral("Библиотека создана более новой версией Tembrel");
    if (unknownTables)
        return foreign;
    return {};
}

Library::Library(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());

    connectionName = QUuid::createUuid().toString(QUuid::WithoutBraces);
    database = QSqlDatabase::addDatabase(QString::fromLatin1(kDriver), connectionName);
    database.setDatabaseName(path);
    try {
        if (!database.open()) {
            fail(database.lastError());
        }
        for (const char* statement : kConnectionStatements) {
            QSqlQuery query = prepared(database, statement);
            checked(query);
        }
        // Nothing is written to a file from a newer version or of another
        // program: the user may still need it as it is.
        const QString problem = librarySchemaProblem(database);
        if (!problem.isEmpty())
            throw std::runtime_error(problem.toStdString());
        const bool isNew = libraryVersion(database) == 0;
        for (const char* statement : kOpeningStatements) {
            QSqlQuery query = prepared(database, statement);
            checked(query);
        }
        // Written once: rewriting it on every open would need a write lock
        // that another reader of the file may keep us from taking.
        if (isNew) {
            QSqlQuery query = prepared(database, kSetVersion);
            checked(query);
        }
    } catch (...) {
        // The destructor does not run for a half-built object, and a
        // connection left registered would outlive it under its name.
        closeConnection();
        throw;
    }
}

Library::~Library()
{
    closeConnection();
}

void Library::closeConnection()
{
    database.close();
    database = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName);
}

void Library::markInterrupted()
{
    QSqlQuery query = prepared(database, kMarkInterrupted);
    checked(query);
}

void Library::insert(const Recording& recording)
{
    QSqlQuery query = prepared(database, kInsert);
    query.addBindValue(nonNull(recording.id));
    query.addBindValue(nonNull(recording.title));
    query.addBindValue(nonNull(recording.path));
    query.addBindValue(nonNull(recording.format));
    query.addBindValue(nonNull(recording.timezone));
    query.addBindValue(nonNull(timeText(recording.started)));
    query.addBindValue(nonNull(timeText(recording.ended)));
    query.addBindValue(QVariant::fromValue<qint64>(recording.durationMs));
    query.addBindValue(recordingStatusToText(recording.status));
    query.addBindValue(jsonText(recording.details));
    checked(query);
}

void Library::update(const Recording& recording)
{
    // Unlike insert, an invalid time goes in as NULL: a missing start must
    // be refused by the column's constraint rather than stored as "".
    const auto time = [](const QDateTime& value) {
        return value.isValid() ? QVariant(timeText(value))
                               : QVariant(QMetaType::fromType<QString>());
    };
    QSqlQuery query = prepared(database, kUpdate);
    query.addBindValue(recording.path);
    query.addBindValue(time(recording.started));
    query.addBindValue(time(recording.ended));
    query.addBindValue(QVariant::fromValue<qint64>(recording.durationMs));
    query.addBindValue(recordingStatusToText(recording.status));
    query.addBindValue(jsonText(recording.details));
    query.addBindValue(recording.id);
    checked(query);
}

void Library::rename(const QString& id, const QString& title)
{
    QSqlQuery query = prepared(database, kRename);
    query.addBindValue(title);
    query.addBindValue(id);
    checked(query);
}

void Library::remove(const QString& id)
{
    QSqlQuery query = prepared(database, kRemove);
    query.addBindValue(id);
    checked(query);
}

void Library::event(const QString& id, const QString& kind, const QJsonObject& details)
{
    QSqlQuery query = prepared(database, kInsertEvent);
    query.addBindValue(id);
    query.addBindValue(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    query.addBindValue(kind);
    query.addBindValue(jsonText(details));
    checked(query);
}

QJsonArray Library::events(const QString& id) const
{
    QSqlQuery query = prepared(database, kSelectEvents);
    query.addBindValue(id);
    checked(query);

    QJsonArray result;
    while (query.next()) {
        QJsonObject entry;
        entry.insert(QStringLiteral("at"), query.value(0).toString());
        entry.insert(QStringLiteral("kind"), query.value(1).toString());
        entry.insert(QStringLiteral("details"), jsonObject(query.value(2).toString()));
        result.append(entry);
    }
    return result;
}

QList<Recording> Library::list(const QString& filter, const QDate& day) const
{
    QSqlQuery query = prepared(database, kSelectRecordings);
    checked(query);

    QList<Recording> result;
    ZoneCache zones;
    DetailsCache details;
    while (query.next()) {
        // Filters run before the costlier fields are parsed, so rows that are
        // dropped never pay for their end time or details.
        QString title = query.value(1).toString();
        if (!filter.isEmpty() && !title.contains(filter, Qt::CaseInsensitive)) {
            continue;
        }
        QString timezone = query.value(4).toString();
        QDateTime started = parseTime(query.value(5).toString());
        if (day.isValid() && !startsOnDay(started, timezone, day, zones)) {
            continue;
        }

        Recording recording;
        recording.id = query.value(0).toString();
        recording.title = std::move(title);
        recording.path = query.value(2).toString();
        recording.format = query.value(3).toString();
        recording.timezone = std::move(timezone);
        recording.started = std::move(started);
        recording.ended = parseTime(query.value(6).toString());
        recording.durationMs = query.value(7).toLongLong();
        recording.status = recordingStatusFromText(query.value(8).toString());
        recording.details = details.object(query.value(9).toString());
        result.append(std::move(recording));
    }
    return result;
}

} // namespace tb
