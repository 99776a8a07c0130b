#include "library/library.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QUuid>
#include <QVariant>

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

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
    // The journal lists newest first; without the index every listing sorts.
    "CREATE INDEX IF NOT EXISTS recordings_started ON recordings(started)",
    // Every start looks for unfinished calls; they are few, so this index is
    // tiny and spares a scan of the whole catalogue.
    "CREATE INDEX IF NOT EXISTS recordings_unfinished ON recordings(status) WHERE status IN "
    "('starting','recording','paused','finalizing')",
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
// A marker is its event: its number is the event's row, which SQLite keeps
// for as long as the row lives.
constexpr auto kSelectMarkers =
    "SELECT rowid,details FROM events WHERE recording_id=? AND kind='marker' ORDER BY rowid";
constexpr auto kSelectMarker = "SELECT details FROM events WHERE rowid=? AND kind='marker'";
constexpr auto kUpdateMarker = "UPDATE events SET details=? WHERE rowid=? AND kind='marker'";
constexpr auto kRemoveMarker = "DELETE FROM events WHERE rowid=? AND kind='marker'";
constexpr auto kSelectEvents =
    "SELECT at,kind,details FROM events WHERE recording_id=? ORDER BY rowid";
// Both filters run inside SQLite so that a page of the journal is one query.
// The day filter first narrows the start to a three-day window of UTC text
// (no zone is a whole day away from UTC), which the index on started serves,
// and only then converts each remaining start into its own zone.
// Only the filters in use are in the query: a condition that is always true
// still costs SQLite its evaluation on every row of an unfiltered listing.
constexpr auto kTitleCondition = "tb_title_contains(title, ?1)";
constexpr auto kDayCondition =
    "started >= ?3 AND started < ?4 AND tb_starts_on(started, timezone, ?2)";
constexpr auto kSelectRecordings = "SELECT id,title,path,format,timezone,started,ended,duration_ms,"
                                   "status,details FROM recordings";
constexpr auto kOrderAndPage = " ORDER BY started DESC LIMIT ?5 OFFSET ?6";
constexpr auto kCountRecordings = "SELECT count(*) FROM recordings";
constexpr auto kDayFormat = "yyyy-MM-dd";

constexpr int kSchemaVersion = 1;

// Length of "2024-05-01T10:20:30.123Z", the only form this library writes.
constexpr int kIsoUtcLength = 24;
// Distinct details texts remembered during one listing. Rows mostly repeat a
// handful of settings combinations; the bound keeps a catalogue of unique
// texts from growing the table without gaining anything.
constexpr int kDetailsCacheLimit = 256;

[[noreturn]] void fail(const QSqlError& error)
{
    throw LibraryError(error.text().toStdString(), error.nativeErrorCode().toInt());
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

// Listing parses two times per row, so the exact form written here is read
// straight from SQLite's bytes without the general ISO parser; anything else
// is left to Qt.
QDateTime parseTime(const char* text, int size)
{
    if (text == nullptr || size == 0)
        return {};
    const auto number = [text](int from, int count) {
        int value = 0;
        for (int i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    if (size == kIsoUtcLength && text[4] == '-' && text[7] == '-' && text[10] == 'T' &&
        text[13] == ':' && text[16] == ':' && text[19] == '.' && text[23] == 'Z') {
        const int year = number(0, 4);
        const QDate date(year, number(5, 2), number(8, 2));
        const QTime time(number(11, 2), number(14, 2), number(17, 2), number(20, 3));
        if (year >= 0 && date.isValid() && time.isValid())
            return QDateTime(date, time, Qt::UTC);
    }
    return QDateTime::fromString(QString::fromUtf8(text, size), Qt::ISODateWithMs);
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
// Keyed by the stored bytes, so a repeated text is never even decoded.
class DetailsCache
{
public:
    QJsonObject object(const char* text, int size)
    {
        const QByteArray key = QByteArray::fromRawData(text, size);
        const auto found = objects.constFind(key);
        if (found != objects.constEnd()) {
            return found.value();
        }
        QJsonObject parsed = size == 0 ? QJsonObject() : QJsonDocument::fromJson(key).object();
        if (objects.size() < kDetailsCacheLimit) {
            objects.insert(QByteArray(text, size), parsed);
        }
        return parsed;
    }

private:
    QHash<QByteArray, QJsonObject> objects;
};

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// Listing reads every row of the catalogue, so it talks to SQLite itself:
// going through QSqlQuery costs a variant per column and doubles the time.
sqlite3* sqliteHandle(const QSqlDatabase& database)
{
    const QVariant handle = database.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(handle.constData());
}

QString columnText(sqlite3_stmt* statement, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (text == nullptr)
        return {};
    return QString::fromUtf8(text, sqlite3_column_bytes(statement, column));
}

// Formats and zones repeat on nearly every row: one shared copy of each.
class SharedTexts
{
public:
    QString text(sqlite3_stmt* statement, int column)
    {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        if (bytes == nullptr)
            return {};
        const QByteArray key =
            QByteArray::fromRawData(bytes, sqlite3_column_bytes(statement, column));
        const auto found = texts.constFind(key);
        if (found != texts.constEnd())
            return found.value();
        const QString value = QString::fromUtf8(key);
        if (texts.size() < kDetailsCacheLimit)
            texts.insert(QByteArray(key.constData(), key.size()), value);
        return value;
    }

private:
    QHash<QByteArray, QString> texts;
};

RecordingStatus columnStatus(sqlite3_stmt* statement, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (text == nullptr)
        return recordingStatusFromText(QString());
    return recordingStatusFromText(QLatin1String(text, sqlite3_column_bytes(statement, column)));
}

QDateTime columnTime(sqlite3_stmt* statement, int column)
{
    return parseTime(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                     sqlite3_column_bytes(statement, column));
}

[[noreturn]] void failSqlite(sqlite3* handle)
{
    throw LibraryError(sqlite3_errmsg(handle), sqlite3_errcode(handle));
}

bool startsOnDay(const QDateTime& started, const QString& zoneId, const QDate& day,
                 ZoneCache& zones);

QString valueText(sqlite3_value* value)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    if (text == nullptr)
        return {};
    return QString::fromUtf8(text, sqlite3_value_bytes(value));
}

// Russian writes «ё» as «е» as often as not: a search must find either way,
// whichever letter case the title and the search use.
QString searchFolded(QString text)
{
    text = text.toCaseFolded();
    text.replace(QChar(u'ё'), QChar(u'е'));
    return text;
}

// tb_title_contains(title, text): the title holds the text, ignoring case and
// the difference between «ё» and «е».
void titleContains(sqlite3_context* context, int, sqlite3_value** arguments)
{
    // The text is the same for every row of a query: decoded once.
    auto* needle = static_cast<QString*>(sqlite3_get_auxdata(context, 1));
    if (needle == nullptr) {
        needle = new QString(searchFolded(valueText(arguments[1])));
        sqlite3_set_auxdata(context, 1, needle,
                            [](void* data) { delete static_cast<QString*>(data); });
        needle = static_cast<QString*>(sqlite3_get_auxdata(context, 1));
        if (needle == nullptr) {
            sqlite3_result_error_nomem(context);
            return;
        }
    }
    sqlite3_result_int(context, searchFolded(valueText(arguments[0])).contains(*needle));
}

// tb_starts_on(started, timezone, day): the start falls on that calendar day
// in the recording's own zone (the system zone when the name is not one).
void startsOn(sqlite3_context* context, int, sqlite3_value** arguments)
{
    // Zones never change while the program runs; only the library's thread
    // runs its queries.
    thread_local ZoneCache zones;
    const QDate day = QDate::fromString(valueText(arguments[2]), QLatin1String(kDayFormat));
    const QDateTime started =
        parseTime(reinterpret_cast<const char*>(sqlite3_value_text(arguments[0])),
                  sqlite3_value_bytes(arguments[0]));
    sqlite3_result_int(context, startsOnDay(started, valueText(arguments[1]), day, zones));
}

void registerFunctions(sqlite3* handle)
{
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    if (sqlite3_create_function_v2(handle, "tb_title_contains", 2, kFlags, nullptr, &titleContains,
                                   nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_create_function_v2(handle, "tb_starts_on", 3, kFlags, nullptr, &startsOn, nullptr,
                                   nullptr, nullptr) != SQLITE_OK)
        failSqlite(handle);
}

// The WHERE clause of the filters in use; their parameters are ?1 to ?4.
QByteArray filterClause(const QString& filter, const QDate& day)
{
    QByteArray clause;
    for (const auto& [used, condition] :
         {std::pair{!filter.isEmpty(), kTitleCondition}, std::pair{day.isValid(), kDayCondition}}) {
        if (!used)
            continue;
        clause += clause.isEmpty() ? " WHERE " : " AND ";
        clause += condition;
    }
    return clause;
}

// Binds the filters' parameters ?1 to ?4 of filterClause.
void bindFilter(sqlite3* handle, sqlite3_stmt* statement, const QString& filter, const QDate& day)
{
    const QByteArray text = filter.toUtf8();
    const QByteArray dayText =
        day.isValid() ? day.toString(QLatin1String(kDayFormat)).toUtf8() : QByteArray();
    const auto utcText = [](const QDate& date) {
        return QDateTime(date, QTime(0, 0), Qt::UTC).toString(Qt::ISODateWithMs).toUtf8();
    };
    const QByteArray from = day.isValid() ? utcText(day.addDays(-1)) : QByteArray();
    const QByteArray to = day.isValid() ? utcText(day.addDays(2)) : QByteArray();
    int result = SQLITE_OK;
    int index = 1;
    // A query without a filter has no place for its parameters.
    const int places = sqlite3_bind_parameter_count(statement);
    for (const QByteArray* value : {&text, &dayText, &from, &to}) {
        if (result == SQLITE_OK && index <= places)
            result = sqlite3_bind_text(statement, index, value->constData(), int(value->size()),
                                       SQLITE_TRANSIENT);
        ++index;
    }
    if (result != SQLITE_OK)
        failSqlite(handle);
}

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
    const QString foreign =
        QCoreApplication::translate("tb::Library", "Файл не является библиотекой Tembrel");
    if (!ours || (unknownTables && !hasRecordings))
        return foreign;
    if (libraryVersion(database) > kSchemaVersion)
        return QCoreApplication::translate("tb::Library",
                                           "Библиотека создана более новой версией Tembrel");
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
        sqlite3* handle = sqliteHandle(database);
        if (handle == nullptr)
            throw std::runtime_error("SQLite connection is not open");
        registerFunctions(handle);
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

int Library::markInterrupted()
{
    QSqlQuery query = prepared(database, kMarkInterrupted);
    checked(query);
    return query.numRowsAffected();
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

void Library::event(const QString& id, const QString& kind, const QJsonObject& details,
                    const QDateTime& at)
{
    QSqlQuery query = prepared(database, kInsertEvent);
    query.addBindValue(id);
    query.addBindValue(
        (at.isValid() ? at.toUTC() : QDateTime::currentDateTimeUtc()).toString(Qt::ISODateWithMs));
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

QList<Marker> Library::markers(const QString& id) const
{
    QSqlQuery query = prepared(database, kSelectMarkers);
    query.addBindValue(id);
    checked(query);
    QList<Marker> result;
    while (query.next()) {
        const QJsonObject details = jsonObject(query.value(1).toString());
        Marker marker;
        marker.id = query.value(0).toLongLong();
        marker.positionMs =
            details.value(QLatin1String(kMarkerPositionKey)).toVariant().toLongLong();
        marker.text = details.value(QLatin1String(kMarkerTextKey)).toString();
        result.append(marker);
    }
    // Marks made one after another are in order already; a later edit of
    // the table is not, and the listing must not depend on it.
    std::stable_sort(result.begin(), result.end(),
                     [](const Marker& a, const Marker& b) { return a.positionMs < b.positionMs; });
    return result;
}

void Library::renameMarker(qint64 markerId, const QString& text)
{
    QSqlQuery select = prepared(database, kSelectMarker);
    select.addBindValue(markerId);
    checked(select);
    if (!select.next())
        return;
    // The rest of the event, its position above all, stays as it was written.
    QJsonObject details = jsonObject(select.value(0).toString());
    select.finish();
    details.insert(QLatin1String(kMarkerTextKey), text);
    QSqlQuery update = prepared(database, kUpdateMarker);
    update.addBindValue(jsonText(details));
    update.addBindValue(markerId);
    checked(update);
}

void Library::removeMarker(qint64 markerId)
{
    QSqlQuery query = prepared(database, kRemoveMarker);
    query.addBindValue(markerId);
    checked(query);
}

QList<Recording> Library::list(const QString& filter, const QDate& day) const
{
    return page(filter, day, 0, -1);
}

qint64 Library::count(const QString& filter, const QDate& day) const
{
    sqlite3* handle = sqliteHandle(database);
    if (handle == nullptr)
        throw std::runtime_error("SQLite connection is not open");
    const QByteArray sql = QByteArray(kCountRecordings) + filterClause(filter, day);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(handle, sql.constData(), -1, &raw, nullptr) != SQLITE_OK)
        failSqlite(handle);
    const Statement statement(raw, &sqlite3_finalize);
    bindFilter(handle, raw, filter, day);
    if (sqlite3_step(raw) != SQLITE_ROW)
        failSqlite(handle);
    return sqlite3_column_int64(raw, 0);
}

QList<Recording> Library::page(const QString& filter, const QDate& day, qint64 offset,
                               qint64 limit) const
{
    sqlite3* handle = sqliteHandle(database);
    if (handle == nullptr)
        throw std::runtime_error("SQLite connection is not open");
    const QByteArray sql =
        QByteArray(kSelectRecordings) + filterClause(filter, day) + kOrderAndPage;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(handle, sql.constData(), -1, &raw, nullptr) != SQLITE_OK)
        failSqlite(handle);
    const Statement statement(raw, &sqlite3_finalize);
    bindFilter(handle, raw, filter, day);
    if (sqlite3_bind_int64(raw, 5, limit) != SQLITE_OK ||
        sqlite3_bind_int64(raw, 6, std::max<qint64>(offset, 0)) != SQLITE_OK)
        failSqlite(handle);

    QList<Recording> result;
    DetailsCache details;
    SharedTexts shared;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
        Recording recording;
        recording.id = columnText(raw, 0);
        recording.title = columnText(raw, 1);
        recording.path = columnText(raw, 2);
        recording.format = shared.text(raw, 3);
        recording.timezone = shared.text(raw, 4);
        recording.started = columnTime(raw, 5);
        recording.ended = columnTime(raw, 6);
        recording.durationMs = sqlite3_column_int64(raw, 7);
        recording.status = columnStatus(raw, 8);
        recording.details =
            details.object(reinterpret_cast<const char*>(sqlite3_column_text(raw, 9)),
                           sqlite3_column_bytes(raw, 9));
        result.append(std::move(recording));
    }
    if (step != SQLITE_DONE)
        failSqlite(handle);
    return result;
}

} // namespace tb
