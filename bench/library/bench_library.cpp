// Measures Library::list over large catalogues, beside two references run on
// the same file: a bare SQLite fetch of the same rows (the floor) and a
// straightforward listing that parses every field and builds the zone per row.
#include "library/library.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimeZone>
#include <QUuid>
#include <QVariant>

#include <algorithm>
#include <functional>
#include <vector>

using namespace tb;

namespace {

constexpr int kRepeats = 7;
constexpr int kEventsPerRecording = 3;
constexpr int kWriteRounds = 300;
constexpr int kMinutesBetweenCalls = 27;

const char* const kTitles[] = {
    "Созвон с командой",  "Еженедельная планёрка",        "Встреча с клиентом ООО «Ромашка»",
    "Daily standup",      "Интервью: бэкенд-разработчик", "Разбор инцидента #%1",
    "Звонок маме",        "Sync with Berlin office",      "Созвон по бюджету Q%1",
    "Демо для заказчика",
};

QString title(int i)
{
    const int count = int(sizeof(kTitles) / sizeof(kTitles[0]));
    QString base = QString::fromUtf8(kTitles[i % count]);
    if (base.contains(QLatin1String("%1"))) {
        base = base.arg(i % 97);
    }
    return base + QLatin1Char(' ') + QString::number(i);
}

QString zoneOf(int i)
{
    return i % 3 == 0 ? QStringLiteral("America/New_York") : QStringLiteral("Europe/Moscow");
}

QDateTime startOf(int i)
{
    return QDateTime(QDate(2019, 1, 1), QTime(8, 0), Qt::UTC)
        .addSecs(qint64(i) * kMinutesBetweenCalls * 60);
}

// The start settings the window stores with each row: a few source choices,
// the microphone and compressor switches, and now and then an error.
QString detailsOf(int i)
{
    static const char* const devices[] = {"", "alsa_output.usb-headset.analog-stereo",
                                          "alsa_output.pci-0000_00_1f.3.hdmi-stereo"};
    QJsonObject details{{QStringLiteral("source_kind"), i % 3},
                        {QStringLiteral("source_id"), QString::fromLatin1(devices[i % 3])},
                        {QStringLiteral("microphone"), i % 5 != 0},
                        {QStringLiteral("compression"), i % 7 != 0},
                        {QStringLiteral("application_version"), QStringLiteral("0.1.9")}};
    if (i % 50 == 0) {
        details.insert(
            QStringLiteral("error"),
            QStringLiteral("ffmpeg завершился с ошибкой: No space left on device (%1)").arg(i));
    }
    return QString::fromUtf8(QJsonDocument(details).toJson(QJsonDocument::Compact));
}

// Fills the file through a connection of its own in one transaction;
// per-row commits of the library would make the set-up take minutes.
void fill(const QString& path, int count)
{
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.open();
        db.transaction();
        QSqlQuery recording(db);
        recording.prepare(QStringLiteral("INSERT INTO recordings VALUES(?,?,?,?,?,?,?,?,?,?)"));
        QSqlQuery event(db);
        event.prepare(QStringLiteral("INSERT INTO events VALUES(?,?,?,?)"));
        for (int i = 0; i < count; ++i) {
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            const QDateTime started = startOf(i);
            const qint64 duration = 60000 + (i * 7919) % 3600000;
            recording.addBindValue(id);
            recording.addBindValue(title(i));
            recording.addBindValue(
                QStringLiteral("/home/user/Музыка/Tembrel/%1.opus").arg(title(i)));
            recording.addBindValue(QStringLiteral("opus"));
            recording.addBindValue(zoneOf(i));
            recording.addBindValue(started.toString(Qt::ISODateWithMs));
            recording.addBindValue(started.addMSecs(duration).toString(Qt::ISODateWithMs));
            recording.addBindValue(duration);
            recording.addBindValue(i % 50 == 0 ? QStringLiteral("interrupted")
                                               : QStringLiteral("ready"));
            recording.addBindValue(detailsOf(i));
            if (!recording.exec()) {
                qFatal("fill: %s", qPrintable(recording.lastError().text()));
            }
            for (int e = 0; e < kEventsPerRecording; ++e) {
                event.addBindValue(id);
                event.addBindValue(started.addSecs(e * 30).toString(Qt::ISODateWithMs));
                event.addBindValue(QStringLiteral("source"));
                event.addBindValue(
                    QStringLiteral("{\"description\":\"Системный выход\",\"n\":%1}").arg(e));
                event.exec();
            }
        }
        db.commit();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

double medianMs(const std::function<int()>& run, int& rows)
{
    std::vector<double> times;
    for (int i = 0; i < kRepeats; ++i) {
        QElapsedTimer timer;
        timer.start();
        rows = run();
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The floor: SQLite sorting and handing over the same columns as texts.
int bareFetch(const QSqlDatabase& db)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    query.exec(QStringLiteral("SELECT id,title,path,format,timezone,started,ended,duration_ms,"
                              "status,details FROM recordings ORDER BY started DESC"));
    int rows = 0;
    while (query.next()) {
        for (int c = 0; c < 10; ++c) {
            query.value(c);
        }
        ++rows;
    }
    return rows;
}

// What a first version would do: parse every field, then filter, with the
// zone rebuilt for every row.
int naiveList(const QSqlDatabase& db, const QString& filter, const QDate& day)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    query.exec(QStringLiteral("SELECT id,title,path,format,timezone,started,ended,duration_ms,"
                              "status,details FROM recordings ORDER BY started DESC"));
    QList<Recording> result;
    while (query.next()) {
        Recording r;
        r.id = query.value(0).toString();
        r.title = query.value(1).toString();
        r.path = query.value(2).toString();
        r.format = query.value(3).toString();
        r.timezone = query.value(4).toString();
        r.started = QDateTime::fromString(query.value(5).toString(), Qt::ISODateWithMs);
        r.ended = QDateTime::fromString(query.value(6).toString(), Qt::ISODateWithMs);
        r.durationMs = query.value(7).toLongLong();
        r.status = recordingStatusFromText(query.value(8).toString());
        r.details = QJsonDocument::fromJson(query.value(9).toString().toUtf8()).object();
        if (!filter.isEmpty() && !r.title.contains(filter, Qt::CaseInsensitive)) {
            continue;
        }
        if (day.isValid()) {
            QTimeZone zone(r.timezone.toUtf8());
            if (!zone.isValid()) {
                zone = QTimeZone::systemTimeZone();
            }
            if (!r.started.isValid() || r.started.toTimeZone(zone).date() != day) {
                continue;
            }
        }
        result.append(r);
    }
    return int(result.size());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTemporaryDir dir;
    if (!dir.isValid()) {
        return 1;
    }

    for (const int count : {10000, 100000}) {
        const QString path = dir.filePath(QStringLiteral("library-%1.sqlite3").arg(count));
        Library library(path);
        QElapsedTimer fillTimer;
        fillTimer.start();
        fill(path, count);
        out << "\n"
            << count << " recordings, " << count * kEventsPerRecording << " events (filled in "
            << fillTimer.elapsed() << " ms)\n";

        const QString refName = QUuid::createUuid().toString(QUuid::WithoutBraces);
        {
            QSqlDatabase ref = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), refName);
            ref.setDatabaseName(path);
            ref.open();

            const QDate day = startOf(count / 2).toTimeZone(QTimeZone("Europe/Moscow")).date();
            const struct
            {
                const char* name;
                QString filter;
                QDate day;
            } cases[] = {
                {"no filter", QString(), QDate()},
                {"text \"СОЗВОН\"", QStringLiteral("СОЗВОН"), QDate()},
                {"day", QString(), day},
            };
            int rows = 0;
            const double bare = medianMs([&] { return bareFetch(ref); }, rows);
            out << QStringLiteral("  %1 %2 ms\n")
                       .arg(QStringLiteral("bare SQLite fetch:"), -34)
                       .arg(bare, 8, 'f', 2);
            // What a larger page cache and memory mapping would buy, and the
            // share of the sort alone (shown for tuning; the library uses neither).
            {
                QSqlQuery tune(ref);
                tune.exec(QStringLiteral("PRAGMA mmap_size=1073741824"));
                tune.exec(QStringLiteral("PRAGMA cache_size=-131072"));
                const double tuned = medianMs([&] { return bareFetch(ref); }, rows);
                out << QStringLiteral("  %1 %2 ms\n")
                           .arg(QStringLiteral("bare fetch, mmap + 128 MiB cache:"), -34)
                           .arg(tuned, 8, 'f', 2);
                const double sortOnly = medianMs(
                    [&] {
                        QSqlQuery query(ref);
                        query.exec(QStringLiteral("SELECT count(*) FROM (SELECT * FROM "
                                                  "recordings ORDER BY started DESC)"));
                        return query.next() ? query.value(0).toInt() : 0;
                    },
                    rows);
                out << QStringLiteral("  %1 %2 ms\n")
                           .arg(QStringLiteral("SQLite sort only, no rows out:"), -34)
                           .arg(sortOnly, 8, 'f', 2);
                tune.exec(QStringLiteral("PRAGMA mmap_size=0"));
                tune.exec(QStringLiteral("PRAGMA cache_size=-2000"));
            }
            for (const auto& c : cases) {
                int found = 0;
                const double ours =
                    medianMs([&] { return int(library.list(c.filter, c.day).size()); }, found);
                int naiveFound = 0;
                const double naive =
                    medianMs([&] { return naiveList(ref, c.filter, c.day); }, naiveFound);
                if (found != naiveFound) {
                    out << "  MISMATCH: library " << found << " rows, reference " << naiveFound
                        << "\n";
                }
                out << QStringLiteral(
                           "  list, %1 %2 ms  %3 rows/s scanned  (%4 kept; reference %5 ms)\n")
                           .arg(QString::fromUtf8(c.name) + QLatin1Char(':'), -27)
                           .arg(ours, 8, 'f', 2)
                           .arg(qint64(count / (ours / 1000.0)), 10)
                           .arg(found)
                           .arg(naive, 0, 'f', 2);
            }
            ref.close();
        }
        QSqlDatabase::removeDatabase(refName);

        if (count == 10000) {
            QElapsedTimer timer;
            timer.start();
            for (int i = 0; i < kWriteRounds; ++i) {
                Recording r;
                r.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
                r.title = title(i);
                r.path = QStringLiteral("/home/user/Музыка/Tembrel/new-%1.opus.part").arg(i);
                r.format = QStringLiteral("opus");
                r.timezone = zoneOf(i);
                r.status = RecordingStatus::Starting;
                r.started = QDateTime::currentDateTimeUtc();
                library.insert(r);
                r.status = RecordingStatus::Ready;
                r.ended = r.started.addSecs(60);
                r.durationMs = 60000;
                library.update(r);
            }
            const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
            out << QStringLiteral("  insert+update: %1 ms per pair, %2 pairs/s\n")
                       .arg(ms / kWriteRounds, 0, 'f', 3)
                       .arg(qint64(kWriteRounds / (ms / 1000.0)));
        }
    }
    return 0;
}
