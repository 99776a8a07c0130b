// Start-up of the real binary to its first mapped window under a private X
// server (the X11 map event seen by a client of that server), with an empty
// library, 10,000 and 100,000 recordings, beside a hello-world Qt window. The
// cases alternate in every round so that a busy moment of the machine falls
// on all of them alike; each process is killed once its window is mapped, so
// teardown is not counted.

#include "tests/support/soundserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Times how long a program takes to put up its first window and prints the spread for each case.
// The main function starts a private X server and sound server, fills one library per size, then
// runs the cases in turn through timeToMap, which starts a process and lets MapWatcher report the
// first map event. The watcher must be connected before a program starts, and one run must be over
// before the next begins, since they share the display. The medians are compared at the end; only
// a failed set-up or a missing window gives a non-zero exit code, a missed goal does not.
constexpr int kRounds = 9;
constexpr int kMapLimitMs = 20000;
constexpr double kSizeGoal = 1.2;
constexpr int kDisplayNumber = 97;
constexpr int kServerStartMs = 10000;

struct Spread
{
    double min = 0;
    double median = 0;
    double max = 0;
};

// Takes its own copy, so sorting leaves the caller's order alone. The list must not be empty. With
// nine values the median is index 4, the true middle; an even count would give the upper of the
// two middle values.
Spread spreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

// Fills a library the program will open, in one transaction: through the
// program's own writes 100,000 rows would take minutes.
bool fillLibrary(const QString& dataDir, int count)
{
    // SQLite creates the database file but not the folder it lies in.
    QDir().mkpath(dataDir);
    // A connection name of its own for each call, so the three libraries never replace one
    // another's connection.
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool ok = true;
    {
        // The inner block ends the life of the connection handle and both queries before
        // removeDatabase, which needs them gone.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(QDir(dataDir).filePath(QStringLiteral("library.sqlite3")));
        ok = db.open();
        QSqlQuery query(db);
        ok = ok &&
             query.exec(QStringLiteral(
                 "CREATE TABLE recordings (id TEXT PRIMARY KEY,title TEXT NOT NULL,path TEXT NOT "
                 "NULL,format TEXT NOT NULL,timezone TEXT NOT NULL,started TEXT NOT NULL,ended "
                 "TEXT,duration_ms INTEGER NOT NULL DEFAULT 0,status TEXT NOT NULL,details TEXT "
                 "NOT NULL DEFAULT '{}')")) &&
             query.exec(QStringLiteral(
                 "CREATE TABLE events (recording_id TEXT NOT NULL REFERENCES recordings(id) ON "
                 "DELETE CASCADE,at TEXT NOT NULL,kind TEXT NOT NULL,details TEXT NOT NULL)")) &&
             query.exec(QStringLiteral("PRAGMA user_version=1"));
        db.transaction();
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral("INSERT INTO recordings VALUES(?,?,?,?,?,?,?,?,?,?)"));
        // Rows start half an hour apart and last 20 minutes, so they never overlap. 100,000 of
        // them span about 2,083 days, so starting 4,000 days back keeps even the last one in the
        // past.
        const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-4000);
        for (int i = 0; ok && i < count; ++i) {
            const QDateTime started = start.addSecs(qint64(i) * 1800);
            // Values are bound by position: these ten calls must keep the column order of CREATE
            // TABLE, as the INSERT names no columns.
            insert.addBindValue(QUuid::createUuid().toString(QUuid::WithoutBraces));
            insert.addBindValue(QStringLiteral("Созвон с командой %1").arg(i));
            // Only the path is stored; no audio file is made for it here.
            insert.addBindValue(QDir(dataDir).filePath(QStringLiteral("rec/%1.opus").arg(i)));
            insert.addBindValue(QStringLiteral("opus"));
            // Rows 0, 3, 6 and so on get New York, the other two thirds Moscow.
            insert.addBindValue(i % 3 ? QStringLiteral("Europe/Moscow")
                                      : QStringLiteral("America/New_York"));
            insert.addBindValue(started.toString(Qt::ISODateWithMs));
            insert.addBindValue(started.addSecs(1200).toString(Qt::ISODateWithMs));
            insert.addBindValue(1200000);
            insert.addBindValue(QStringLiteral("ready"));
            insert.addBindValue(QStringLiteral(
                "{\"application_version\":\"0.1.9\",\"compression\":true,\"microphone\":true,"
                "\"source_id\":\"\",\"source_kind\":0}"));
            ok = insert.exec();
        }
        // The commit stands first so that it runs even after a failed insert and ends the
        // transaction; the failure still reaches the caller through ok.
        ok = db.commit() && ok;
        if (!ok)
            std::fprintf(stderr, "cannot fill the library: %s\n",
                         qPrintable(db.lastError().text()));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// Watches a private X server's root window for a top-level window being mapped.
class MapWatcher
{
public:
    explicit MapWatcher(const QByteArray& display)
    {
        // xcb_connect returns an object even when it fails, and that too must be disconnected, so
        // the destructor does it whether or not the watcher became ready.
        connection = xcb_connect(display.constData(), nullptr);
        if (xcb_connection_has_error(connection))
            return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        // On the root window this mask reports changes to its direct children, which is where
        // top-level windows sit.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, screen->root, XCB_CW_EVENT_MASK, &mask);
        // Requests are buffered on the client's side; without the flush the server might not know
        // of the mask when the first program maps its window.
        xcb_flush(connection);
        ready = true;
    }
    ~MapWatcher() { xcb_disconnect(connection); }

    bool isReady() const { return ready; }

    // Throws away events already queued, so that a window of the previous run cannot end the next
    // wait at once.
    void drain()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection))
            std::free(event);
    }

    // Milliseconds of clock when the next window is mapped, or -1.
    double waitForMap(const QElapsedTimer& clock, const QProcess& process)
    {
        while (clock.elapsed() < kMapLimitMs && process.state() != QProcess::NotRunning) {
            xcb_generic_event_t* event = xcb_poll_for_event(connection);
            if (event == nullptr) {
                // The pause keeps the poll from taking a whole core from the program being timed,
                // at the price of about 0.2 ms of resolution.
                QThread::usleep(200);
                continue;
            }
            // The top bit of the type only marks events sent by another client, so it is masked
            // off before comparing.
            const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
            std::free(event);
            if (mapped)
                return static_cast<double>(clock.nsecsElapsed()) / 1e6;
        }
        return -1;
    }

private:
    xcb_connection_t* connection = nullptr;
    bool ready = false;
};

double timeToMap(MapWatcher& watcher, const QString& program, const QStringList& arguments,
                 const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    // With no pipes to read, a talkative program cannot block on a full one.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    watcher.drain();
    QElapsedTimer clock;
    // Started before the process, so that creating it counts too.
    clock.start();
    process.start(program, arguments);
    const double ms = watcher.waitForMap(clock, process);
    process.kill();
    // Waits until the killed process is gone, so that it does not compete with the next run.
    process.waitForFinished();
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Declared before both servers, so it is destroyed, and its folder deleted, after them.
    QTemporaryDir root;
    if (!root.isValid())
        return 1;

    const QByteArray display = ":" + QByteArray::number(kDisplayNumber);
    QProcess xvfb;
    xvfb.setStandardOutputFile(QProcess::nullDevice());
    xvfb.setStandardErrorFile(QProcess::nullDevice());
    xvfb.start(QStringLiteral("Xvfb"), {QString::fromLatin1(display), QStringLiteral("-screen"),
                                        QStringLiteral("0"), QStringLiteral("1600x1000x24"),
                                        QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    std::unique_ptr<MapWatcher> watcher;
    QElapsedTimer waited;
    waited.start();
    // Xvfb needs a moment before it accepts clients, so a new connection is tried about every 50
    // ms. A failed watcher is reset, which leaves the pointer null if time runs out.
    while (waited.elapsed() < kServerStartMs) {
        watcher = std::make_unique<MapWatcher>(display);
        if (watcher->isReady())
            break;
        watcher.reset();
        QThread::msleep(50);
    }
    if (!watcher) {
        std::fprintf(stderr, "no private X server\n");
        return 1;
    }

    // The runs see a home, settings and runtime folder of their own.
    QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
    for (const char* folder : {"home", "config", "data", "run"})
        QDir(root.path()).mkpath(QString::fromLatin1(folder));
    // The XDG rules want the runtime folder open to its owner alone, and mkpath follows the umask
    // instead.
    QFile::setPermissions(root.filePath(QStringLiteral("run")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    base.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
    base.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    base.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    base.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("run")));
    base.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    // Forces X11: in a Wayland session Qt could otherwise choose that, and no map event would
    // reach the private server.
    base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    base.insert(QStringLiteral("TB_DISABLE_UPDATE_CHECK"), QStringLiteral("1"));
    // Names a socket that is not created here, so the runs do not reach the session bus of the
    // user.
    base.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                QStringLiteral("unix:path=") + root.filePath(QStringLiteral("no-bus")));

    tb::test::SoundServer server;
    QString error;
    if (!server.start(root.filePath(QStringLiteral("pulse")), error)) {
        std::fprintf(stderr, "no private sound server: %s\n", qPrintable(error));
        return 1;
    }
    base.insert(QStringLiteral("PULSE_SERVER"), server.address());

    struct Case
    {
        const char* name;
        QString program;
        QStringList arguments;
        std::vector<double> times;
    };
    // The order matters: the summary takes index 0 as the hello-world window, 1 as the empty
    // library and 3 as the largest.
    std::vector<Case> cases;
    cases.push_back({"hello-world Qt window (peer)", QStringLiteral(TEMBREL_HELLO_BINARY), {}, {}});
    for (const int count : {0, 10000, 100000}) {
        const QString dataDir = root.filePath(QStringLiteral("library-%1").arg(count));
        if (!fillLibrary(dataDir, count))
            return 1;
        cases.push_back({count == 0       ? "tembrel, empty library"
                         : count == 10000 ? "tembrel, 10,000 calls"
                                          : "tembrel, 100,000 calls",
                         QStringLiteral(TEMBREL_APP_BINARY),
                         {QStringLiteral("--data-dir"), dataDir},
                         {}});
    }
    // One unmeasured start of each, so that every case meets warm caches.
    for (Case& c : cases)
        timeToMap(*watcher, c.program, c.arguments, base);
    for (int round = 0; round < kRounds; ++round) {
        for (Case& c : cases) {
            const double ms = timeToMap(*watcher, c.program, c.arguments, base);
            // One run without a window ends the whole benchmark, so each list of times holds
            // exactly kRounds values when the summary reads it.
            if (ms < 0) {
                std::fprintf(stderr, "%s: no window mapped\n", c.name);
                return 1;
            }
            c.times.push_back(ms);
        }
    }

    std::printf("start to first mapped window, %d rounds (min / median / max):\n", kRounds);
    for (const Case& c : cases) {
        const Spread s = spreadOf(c.times);
        std::printf("  %-30s %7.1f / %7.1f / %7.1f ms\n", c.name, s.min, s.median, s.max);
    }
    const double empty = spreadOf(cases[1].times).median;
    const double largest = spreadOf(cases[3].times).median;
    // With medians of 200 ms empty and 250 ms full the ratio is 1.25 and the goal is missed; 230
    // ms gives 1.15 and meets it. The comparison uses the unrounded value, not the two decimals
    // printed.
    const double ratio = largest / empty;
    std::printf("100,000 calls / empty library: %.2f (goal <= %.1f) %s\n", ratio, kSizeGoal,
                ratio <= kSizeGoal ? "met" : "MISSED");
    std::printf("empty library / hello-world window: %.2f\n",
                empty / spreadOf(cases[0].times).median);
    xvfb.terminate();
    xvfb.waitForFinished();
    return 0;
}
