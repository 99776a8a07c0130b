// Measures Library::list over large catalogues beside the sqlite3 command line
// running the same query on the same file (what a user would reach for),
// alternating the two in each round, and beside a straightforward listing
// that parses every field and builds the zone per row.
#include "library/library.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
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

// An odd count puts a real sample in the middle: after sorting, index 7 / 2 = 3 has three times
// below it and three above. An even count would pick the upper of the two middle ones.
constexpr int kRepeats = 7;
constexpr int kEventsPerRecording = 3;
constexpr int kWriteRounds = 300;
// Gives about 53 calls a day, so the largest catalogue of 100000 rows spans some 1875 days, from
// 2019 into February 2024.
constexpr int kMinutesBetweenCalls = 27;

// Entries 0 and 8 contain "созвон" in some letter case, so the text filter in main should keep two
// rows in ten, or 200 of 1000.
const char* const kTitles[] = {
    "Созвон с командой",  "Еженедельная планёрка",        "Встреча с клиентом ООО «Ромашка»",
    "Daily standup",      "Интервью: бэкенд-разработчик", "Разбор инцидента #%1",
    "Звонок маме",        "Sync with Berlin office",      "Созвон по бюджету Q%1",
    "Демо для заказчика",
};

// The row number at the end makes titles unique. For i = 105 the template is entry 5 and the
// placeholder gets 105 % 97 = 8, giving "Разбор инцидента #8 105".
QString title(int i)
{
    const int count = int(sizeof(kTitles) / sizeof(kTitles[0]));
    QString base = QString::fromUtf8(kTitles[i % count]);
    // Calling arg on a text without a placeholder makes Qt print a warning, so the plain titles
    // skip it.
    if (base.contains(QLatin1String("%1"))) {
        base = base.arg(i % 97);
    }
    return base + QLatin1Char(' ') + QString::number(i);
}

// Mixes two zones row by row, so a day filter cannot settle on one zone for the whole listing.
QString zoneOf(int i)
{
    return i % 3 == 0 ? QStringLiteral("America/New_York") : QStringLiteral("Europe/Moscow");
}

// Start times grow with i, so the listing's newest-first order is the reverse of the insertion
// order. The cast keeps the product in 64 bits; in int it would overflow beyond about 1.3 million
// rows.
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
    // The kind and the device id use the same remainder, so a given kind comes with the same
    // device throughout.
    QJsonObject details{{QStringLiteral("source_kind"), i % 3},
                        {QStringLiteral("source_id"), QString::fromLatin1(devices[i % 3])},
                        {QStringLiteral("microphone"), i % 5 != 0},
                        {QStringLiteral("compression"), i % 7 != 0},
                        {QStringLiteral("application_version"), QStringLiteral("0.1.9")}};
    // The same i % 50 test picks the "interrupted" status in fill, so the rows with an error text
    // are exactly the interrupted ones: 20 in 1000.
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
    // Qt keeps connections in a registry by name, and adding one under a name already in use
    // replaces the old one. A fresh UUID keeps this connection apart from others in the process.
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        // The connection and its queries live in this inner block so that they are gone before
        // removeDatabase runs; Qt warns and leaves queries unusable if a connection is removed
        // while still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.open();
        db.transaction();
        QSqlQuery recording(db);
        // No column names are given, so the ten values bound below must follow the table's column
        // order, and a change to the schema has to be repeated here.
        recording.prepare(QStringLiteral("INSERT INTO recordings VALUES(?,?,?,?,?,?,?,?,?,?)"));
        QSqlQuery event(db);
        event.prepare(QStringLiteral("INSERT INTO events VALUES(?,?,?,?)"));
        for (int i = 0; i < count; ++i) {
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            const QDateTime started = startOf(i);
            // Spreads durations from one minute to just under 61 minutes without randomness, so
            // runs stay comparable. For i = 1000: 7919000 % 3600000 = 719000, plus 60000 makes
            // 779000 ms.
            const qint64 duration = 60000 + (i * 7919) % 3600000;
            recording.addBindValue(id);
            recording.addBindValue(title(i));
            recording.addBindValue(
                QStringLiteral("/home/user/Музыка/Tembrel/%1.opus").arg(title(i)));
            recording.addBindValue(QStringLiteral("opus"));
            recording.addBindValue(zoneOf(i));
            // UTC times in this fixed-width form sort as text in time order, which ORDER BY
            // started depends on.
            recording.addBindValue(started.toString(Qt::ISODateWithMs));
            recording.addBindValue(started.addMSecs(duration).toString(Qt::ISODateWithMs));
            recording.addBindValue(duration);
            recording.addBindValue(i % 50 == 0 ? QStringLiteral("interrupted")
                                               : QStringLiteral("ready"));
            recording.addBindValue(detailsOf(i));
            // A rejected row ends the program, since timings over a partly filled catalogue would
            // mean nothing.
            if (!recording.exec()) {
                qFatal("fill: %s", qPrintable(recording.lastError().text()));
            }
            // Events fall at 0, 30 and 60 s. The shortest recording lasts 60 s, so none is dated
            // after its recording's end.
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

// Highest accepted ratio of our median to the command line's. It only decides the word printed; a
// miss does not change the exit code.
constexpr double kListGoal = 1.3;
// Must stay the same query as the one in naiveList, or the two references would no longer measure
// the same work.
constexpr char kSelect[] = "SELECT id,title,path,format,timezone,started,ended,duration_ms,"
                           "status,details FROM recordings ORDER BY started DESC";

struct Spread
{
    double min = 0.0;
    double median = 0.0;
    double max = 0.0;
};

// Takes the samples by value because it sorts them. The vector must not be empty: front() and
// back() would be undefined.
Spread spreadOf(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return {times.front(), times[times.size() / 2], times.back()};
}

QString spreadText(const Spread& s)
{
    return QStringLiteral("%1 / %2 / %3 ms")
        .arg(s.min, 0, 'f', 1)
        .arg(s.median, 0, 'f', 1)
        .arg(s.max, 0, 'f', 1);
}

// Reads nanoseconds and divides by 1e6, so runs shorter than a millisecond keep their fraction.
double timedMs(const std::function<void()>& run)
{
    QElapsedTimer timer;
    timer.start();
    run();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// The peer: the sqlite3 program printing the same query's rows (to nowhere).
void sqliteCli(const QString& path, const QString& sql)
{
    QProcess cli;
    // The output goes straight to the null device, so no time is spent piping rows through this
    // process. Starting the program and opening the file still count towards its time.
    cli.setStandardOutputFile(QProcess::nullDevice());
    cli.start(QStringLiteral("sqlite3"), {QStringLiteral("-readonly"), path, sql});
    // Waits without a time limit. A program that could not be started also lands here, as the wait
    // then returns false.
    if (!cli.waitForFinished(-1) || cli.exitCode() != 0)
        qFatal("sqlite3 failed: %s", cli.readAllStandardError().constData());
}

// Hands back the median time and, through rows, the count from the last run, which main compares
// between the two listings.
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

// What a first version would do: parse every field, then filter, with the
// zone rebuilt for every row.
int naiveList(const QSqlDatabase& db, const QString& filter, const QDate& day)
{
    QSqlQuery query(db);
    // Rows are read once from first to last, so Qt need not cache the ones already passed.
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
            // A zone name unknown to this system falls back to the local zone instead of dropping
            // the row.
            if (!zone.isValid()) {
                zone = QTimeZone::systemTimeZone();
            }
            // The day is judged by the clock of the recording's own zone: 22:00 UTC on 1 January
            // is already 2 January in Moscow. A row whose start cannot be parsed never matches a
            // day.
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

    for (const int count : {1000, 10000, 100000}) {
        const QString path = dir.filePath(QStringLiteral("library-%1.sqlite3").arg(count));
        // Has to come before fill, which inserts into tables it does not create itself.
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

            // The middle recording's day is sure to match something. With 1000 rows, i = 500
            // starts 225 hours after the first, on 10 January at 17:00 UTC, or 20:00 in Moscow.
            const QDate day = startOf(count / 2).toTimeZone(QTimeZone("Europe/Moscow")).date();
            // The capitals in the text case make the search fold Cyrillic letters, which SQLite's
            // built-in LIKE does not do.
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
            // Whole listing against the command line, alternating A and B.
            std::vector<double> ourTimes;
            std::vector<double> peerTimes;
            for (int round = 0; round < kRepeats; ++round) {
                ourTimes.push_back(timedMs([&] { library.list(QString(), QDate()); }));
                peerTimes.push_back(timedMs([&] { sqliteCli(path, QLatin1String(kSelect)); }));
            }
            const Spread a = spreadOf(ourTimes);
            const Spread b = spreadOf(peerTimes);
            // Compares medians, so one slow round on either side does not decide the result.
            const double ratio = a.median / b.median;
            out << QStringLiteral(
                       "  list, all rows:   %1   sqlite3 CLI: %2   ratio %3 (goal <= %4) %5\n")
                       .arg(spreadText(a), spreadText(b))
                       .arg(ratio, 0, 'f', 2)
                       .arg(kListGoal, 0, 'f', 1)
                       .arg(ratio <= kListGoal ? QStringLiteral("met") : QStringLiteral("MISSED"));
            for (const auto& c : cases) {
                int found = 0;
                const double ours =
                    medianMs([&] { return int(library.list(c.filter, c.day).size()); }, found);
                int naiveFound = 0;
                const double naive =
                    medianMs([&] { return naiveList(ref, c.filter, c.day); }, naiveFound);
                // Checks the row counts only, not the rows themselves. A difference is printed and
                // the run goes on.
                if (found != naiveFound) {
                    out << "  MISMATCH: library " << found << " rows, reference " << naiveFound
                        << "\n";
                }
                // The rate counts rows scanned, not rows kept: 100000 rows in 50 ms is 2000000
                // rows/s even if the filter keeps a handful.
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

        // Runs after the listings of this size, so the 300 extra rows do not affect their figures.
        if (count == 10000) {
            QElapsedTimer timer;
            timer.start();
            for (int i = 0; i < kWriteRounds; ++i) {
                // Follows one recording's life: inserted as Starting without an end, then updated
                // to Ready with an end and a duration that agree at 60 s.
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
