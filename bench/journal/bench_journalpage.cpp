// The journal's first page on screen with 100,000 calls: the paged model's
// query, the view laid out and painted offscreen, beside the sqlite3 command
// line reading the same first page, alternating, min/median/max.

#include "app/journalmodel.h"
#include "library/library.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTableView>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kCalls = 100000;
constexpr int kRounds = 9;
constexpr double kGoalMs = 20.0;

// Fills the recordings table that must already exist at this path. One transaction covers all the
// rows, as a commit per row would make the setup far slower.
void fill(const QString& path)
{
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        // The handle and the query live in this inner block so that both are gone before
        // removeDatabase, which needs the connection to be out of use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.open();
        db.transaction();
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral("INSERT INTO recordings VALUES(?,?,?,?,?,?,?,?,?,?)"));
        // Calls start 30 minutes apart, so 100,000 of them span about 2083 days. Beginning 4000
        // days back keeps them all in the past, with distinct start times for the sort.
        const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-4000);
        for (int i = 0; i < kCalls; ++i) {
            const QDateTime started = start.addSecs(qint64(i) * 1800);
            // Values bind by position and the insert names no columns, so this order must match
            // the table's own.
            insert.addBindValue(QUuid::createUuid().toString(QUuid::WithoutBraces));
            insert.addBindValue(QStringLiteral("Созвон с командой %1").arg(i));
            insert.addBindValue(QStringLiteral("/home/user/Музыка/Tembrel/%1.opus").arg(i));
            insert.addBindValue(QStringLiteral("opus"));
            insert.addBindValue(i % 3 ? QStringLiteral("Europe/Moscow")
                                      : QStringLiteral("America/New_York"));
            insert.addBindValue(started.toString(Qt::ISODateWithMs));
            // 1200 s after the start, in step with the 1200000 ms duration bound next.
            insert.addBindValue(started.addSecs(1200).toString(Qt::ISODateWithMs));
            insert.addBindValue(1200000);
            insert.addBindValue(QStringLiteral("ready"));
            insert.addBindValue(QStringLiteral("{\"compression\":true,\"source_kind\":0}"));
            insert.exec();
        }
        db.commit();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

struct Spread
{
    double min, median, max;
};

// Takes a copy to sort, so the caller's order survives. The input must not be empty; nine rounds
// give index 4 as the median, and an even count gives the upper of the middle two.
Spread spreadOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

double msSince(const QElapsedTimer& clock)
{
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before QApplication, which picks its platform plugin when constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("library.sqlite3"));
    tb::Library library(path);
    // Runs after the Library is constructed on the same path, since fill creates no table itself.
    fill(path);

    tb::JournalModel model(library);
    QTableView view;
    view.setModel(&model);
    view.resize(1140, 480);
    view.horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < tb::JournalModel::ColumnCount; ++column)
        view.horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    // As the journal sets it.
    view.horizontalHeader()->setResizeContentsPrecision(50);
    // Shown before the rounds start, so creating the window is not part of a measured time.
    view.show();

    const QString firstPage =
        QStringLiteral(
            "SELECT id,title,path,format,timezone,started,ended,duration_ms,status,details FROM "
            "recordings ORDER BY started DESC LIMIT %1")
            .arg(tb::JournalModel::kPageRows);
    std::vector<double> ours;
    std::vector<double> peer;
    // Both sides run in each round, so a slow spell of the machine tends to affect both. Even
    // rounds clear the filter and odd ones search: five against four.
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        // A new search text each time, as typing would: nothing is cached.
        model.setFilter(round % 2 ? QStringLiteral("созвон") : QString(), QDate());
        // The clock keeps running after this reading, so the on-screen figure includes the query.
        const double queried = msSince(clock);
        // Renders the view into a pixmap synchronously, so painting is done when the clock is
        // read, with no event loop needed.
        view.grab();
        ours.push_back(msSince(clock));
        std::printf("  round %d: query %.1f ms, on screen %.1f ms\n", round, queried, ours.back());

        QProcess cli;
        // Output is discarded so that terminal speed does not count.
        cli.setStandardOutputFile(QProcess::nullDevice());
        // Restarted before the launch, so the peer's time includes starting the process as well as
        // its query.
        clock.restart();
        cli.start(QStringLiteral("sqlite3"), {QStringLiteral("-readonly"), path, firstPage});
        cli.waitForFinished(-1);
        peer.push_back(msSince(clock));
    }
    const Spread a = spreadOf(ours);
    const Spread b = spreadOf(peer);
    // The goal is judged on the median alone, and a miss changes only the printed word, not the
    // exit code.
    std::printf("journal first page on screen, %d calls: %.1f / %.1f / %.1f ms (goal <= %.0f ms) "
                "%s\n",
                kCalls, a.min, a.median, a.max, kGoalMs, a.median <= kGoalMs ? "met" : "MISSED");
    std::printf("sqlite3 command line, same first page: %.1f / %.1f / %.1f ms\n", b.min, b.median,
                b.max);
    return 0;
}
