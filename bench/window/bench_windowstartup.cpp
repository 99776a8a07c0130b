// Start-up of the real binary up to its first shown window, with an empty
// library and with 10,000 recordings, with a reachable sound server and with
// none. The figure is the wall time of a "--smoke-test" run less its fixed
// 2 s wait: start-up, first show and teardown together, an upper bound of the
// time to the first window. The reference is "--version" of the same binary,
// which pays for loading the process and Qt but builds no window.

#include "core/recording.h"
#include "library/library.h"
#include "tests/support/soundserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tb;

namespace {

constexpr int kRuns = 7;
constexpr int kRecordings = 10000;
constexpr qint64 kSmokeWaitMs = 2000;
constexpr int kRunLimitMs = 60000;

struct Run
{
    bool ok = false;
    qint64 ms = 0;
};

Run runOnce(const QStringList& arguments, const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral(TEMBREL_APP_BINARY), arguments);
    if (!process.waitForFinished(kRunLimitMs))
        return {};
    return {process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
            clock.elapsed()};
}

// Median over kRuns runs, less `subtract` ms; -1 when a run failed.
qint64 median(const QStringList& arguments, const QProcessEnvironment& environment, qint64 subtract)
{
    std::vector<qint64> times;
    for (int i = 0; i < kRuns; ++i) {
        const Run run = runOnce(arguments, environment);
        if (!run.ok)
            return -1;
        times.push_back(run.ms - subtract);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

bool fillLibrary(const QString& dataDir)
{
    try {
        Library library(QDir(dataDir).filePath(QStringLiteral("library.sqlite3")));
        const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-400);
        for (int i = 0; i < kRecordings; ++i) {
            Recording r;
            r.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            r.title = QStringLiteral("Созвон %1").arg(i);
            r.path = QDir(dataDir).filePath(QStringLiteral("rec/%1.opus").arg(i));
            r.format = QStringLiteral("opus");
            r.timezone = QStringLiteral("Europe/Moscow");
            r.status = RecordingStatus::Ready;
            r.started = start.addSecs(qint64(i) * 3600);
            r.ended = r.started.addSecs(1800);
            r.durationMs = 1800000;
            r.details =
                QJsonObject{{QStringLiteral("source_kind"), 0},
                            {QStringLiteral("application_version"), QStringLiteral("0.1.9")}};
            library.insert(r);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot fill the library: %s\n", e.what());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    if (!root.isValid())
        return 1;

    // The runs see a home, settings and runtime folder of their own.
    QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
    for (const char* folder : {"home", "config", "data", "run"})
        QDir(root.path()).mkpath(QString::fromLatin1(folder));
    QFile::setPermissions(root.filePath(QStringLiteral("run")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    base.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
    base.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    base.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    base.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("run")));
    base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    base.insert(QStringLiteral("TB_DISABLE_UPDATE_CHECK"), QStringLiteral("1"));

    tb::test::SoundServer server;
    QString error;
    if (!server.start(root.filePath(QStringLiteral("pulse")), error)) {
        std::fprintf(stderr, "no private sound server: %s\n", qPrintable(error));
        return 1;
    }
    QProcessEnvironment withServer = base;
    withServer.insert(QStringLiteral("PULSE_SERVER"), server.address());
    QProcessEnvironment withoutServer = base;
    withoutServer.insert(QStringLiteral("PULSE_SERVER"),
                         QStringLiteral("unix:") + root.filePath(QStringLiteral("none/native")));

    const QString empty = root.filePath(QStringLiteral("empty"));
    const QString full = root.filePath(QStringLiteral("full"));
    QDir().mkpath(empty);
    if (!fillLibrary(full))
        return 1;

    const qint64 reference = median({QStringLiteral("--version")}, withServer, 0);
    std::printf("reference: --version                          %5lld ms\n",
                static_cast<long long>(reference));
    struct Case
    {
        const char* name;
        QString dataDir;
        const QProcessEnvironment* environment;
    };
    const Case cases[] = {
        {"empty library, server reachable     ", empty, &withServer},
        {"10,000 recordings, server reachable ", full, &withServer},
        {"empty library, no server            ", empty, &withoutServer},
        {"10,000 recordings, no server        ", full, &withoutServer},
    };
    for (const Case& c : cases) {
        const qint64 ms =
            median({QStringLiteral("--data-dir"), c.dataDir, QStringLiteral("--smoke-test")},
                   *c.environment, kSmokeWaitMs);
        std::printf("start-up to window + teardown: %s %5lld ms (median of %d)\n", c.name,
                    static_cast<long long>(ms), kRuns);
    }
    std::printf("target: under 500 ms with a reachable server\n");
    return 0;
}
