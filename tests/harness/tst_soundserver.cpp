#include "tests/support/soundserver.h"
#include "tests/support/testpaths.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

using namespace tb::test;

namespace {

constexpr int kGoneTimeoutMs = 10000;
constexpr int kOwnerTimeoutMs = 60000;

QList<qint64> pidsIn(const QStringList& files)
{
    QList<qint64> pids;
    for (const QString& name : files) {
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.trimmed().isEmpty())
                pids.append(line.trimmed().toLongLong());
        }
    }
    return pids;
}

// A zombie has ended as well; only its parent has not looked yet.
bool running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) != "Z";
}

QList<qint64> stillRunning(const QList<qint64>& pids)
{
    QList<qint64> result;
    for (qint64 pid : pids) {
        if (running(pid))
            result.append(pid);
    }
    return result;
}

// The processes a private server is made of: the server, a recorder on each
// of four sources and the watchdog; on pipewire-pulse besides the bus, the
// daemon and the session manager behind it.
QList<qint64> serverProcesses(const QString& dir)
{
    return pidsIn({dir + QStringLiteral("/server.pid"), dir + QStringLiteral("/daemons.pids"),
                   dir + QStringLiteral("/keepalive.pids"), dir + QStringLiteral("/watchdog.pid")});
}

qsizetype expectedProcesses()
{
    constexpr qsizetype kPulseAudio = 6;
    constexpr qsizetype kPipeWireDaemons = 3;
    return SoundServer::kind() == SoundServer::Kind::PipeWire ? kPulseAudio + kPipeWireDaemons
                                                              : kPulseAudio;
}

QString describe(const QList<qint64>& pids)
{
    QStringList parts;
    for (qint64 pid : pids)
        parts.append(QString::number(pid));
    return parts.join(QLatin1Char(' '));
}

} // namespace

class SoundServerTest : public QObject
{
    Q_OBJECT

private slots:
    // However a test ends, the server it started and the recorders that keep
    // its sinks warm end with it.
    void endsWithItsOwner_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("folder");
        QTest::newRow("failure exit") << "exit 1"
                                      << "failed";
        QTest::newRow("crash") << "kill -SEGV $$"
                               << "crashed";
        QTest::newRow("killed") << "kill -KILL $$"
                                << "killed";
    }

    void endsWithItsOwner()
    {
        QFETCH(QString, ending);
        QFETCH(QString, folder);
        // The server's configuration names its socket unquoted: no spaces.
        const QString dir = QDir(testRoot()).filePath(folder);
        QProcess owner;
        owner.start(QStringLiteral("bash"),
                    {QStringLiteral("-c"),
                     QStringLiteral("\"$0\" start \"$1\" >/dev/null || exit 99; ") + ending,
                     soundServerScript(), dir});
        QVERIFY(owner.waitForFinished(kOwnerTimeoutMs));
        QVERIFY2(owner.exitStatus() == QProcess::CrashExit || owner.exitCode() != 99,
                 owner.readAllStandardError().constData());

        const QList<qint64> pids = serverProcesses(dir);
        QCOMPARE(pids.size(), expectedProcesses());
        QTRY_VERIFY2_WITH_TIMEOUT(stillRunning(pids).isEmpty(),
                                  qPrintable(describe(stillRunning(pids))), kGoneTimeoutMs);
    }

    // A server stopped by its owner leaves no watchdog behind, and one that
    // is still owned keeps running.
    void stopLeavesNothing()
    {
        SoundServer server;
        QString error;
        QVERIFY2(server.start(QDir(testRoot()).filePath(QStringLiteral("owned")), error),
                 qPrintable(error));
        const QString dir = server.directory();
        const QList<qint64> pids = serverProcesses(dir);
        QCOMPARE(pids.size(), expectedProcesses());
        QCOMPARE(stillRunning(pids), pids);

        QVERIFY(server.stop());
        QTRY_VERIFY2_WITH_TIMEOUT(stillRunning(pids).isEmpty(),
                                  qPrintable(describe(stillRunning(pids))), kGoneTimeoutMs);
    }
};

QTEST_GUILESS_MAIN(SoundServerTest)
#include "tst_soundserver.moc"
