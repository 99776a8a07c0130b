/*
 * Runs a capture against a private sound server, kills that server, then restarts it, checking
 * what the backend reports at each stage. A player feeds a tone to the server, the backend records
 * the speakers' output and BlockLog gathers blocks and failures. The steps build on each other:
 * one loss report, then immediate refusals while the server is down, then a new capture through
 * the same backend object once it has reconnected.
 */
#include "capture/capturebackend.h"
#include "core/engine.h"
#include "tests/capture/blocklog.h"
#include "tests/support/audioanalysis.h"
#include "tests/support/soundserver.h"
#include "tests/support/testpaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace tb;
using namespace tb::test;

namespace {

constexpr double kTone = 700.0;
constexpr int kStartMs = 5000;
constexpr int kQuietWindowMs = 500;
// Nothing waits for an absent server: a refusal comes at once.
constexpr qint64 kRefusalMs = 100;
// The connection is retried with a delay that grows to 2 s.
constexpr int kReconnectMs = 5000;
const QString kNoServer = QStringLiteral("Нет связи с аудиосервером — ожидаем подключения");

QString speakers()
{
    return QString::fromLatin1(SoundServer::kSpeakers);
}

} // namespace

class ServerLossTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void lossIsReportedOnceAndConnectionComesBack();

private:
    // Owned by this test, because it kills and restarts the server. Declared before the player, so
    // on destruction the player goes first.
    SoundServer server;
    std::unique_ptr<QProcess> player;

    void playTone();
};

void ServerLossTest::initTestCase()
{
    QString error;
    QVERIFY2(server.start(QDir(testRoot()).filePath(QStringLiteral("server")), error),
             qPrintable(error));
}

void ServerLossTest::playTone()
{
    ToneSpec tone;
    tone.frequency = kTone;
    tone.seconds = 30;
    tone.binary = QStringLiteral("tb_loss_player");
    // Assigning drops the previous player, so a second call after the restart replaces the one
    // that played to the killed server.
    player = server.playTone(tone);
}

void ServerLossTest::lossIsReportedOnceAndConnectionComesBack()
{
    auto backend = makeCaptureBackend();
    BlockLog log(backend.get());
    playTone();
    QString error;
    QVERIFY2(backend->start(Selection{SourceKind::SystemOutput, speakers()}, speakers(), error),
             qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(log.size() > 10, kStartMs);

    QVERIFY(server.kill());
    QTRY_COMPARE_WITH_TIMEOUT(log.failures.size(), 1, kStartMs);
    QCOMPARE(log.failures.first(), kNoServer);
    // The wait above ends at the first report, so these spies start after it and catch a second
    // report or a late block within the quiet window.
    QSignalSpy blocks(backend.get(), &CaptureBackend::block);
    QSignalSpy failures(backend.get(), &CaptureBackend::failed);
    QVERIFY(!failures.wait(kQuietWindowMs));
    QCOMPARE(blocks.size(), 0);
    // Covers the gap before the spy was connected: a block logged between the failure and the spy
    // would make the two counts differ.
    QCOMPARE(log.size(), log.blocksAtFirstFailure);
    backend->stop();

    // With no server at all, the catalog and start say so without waiting.
    QElapsedTimer clock;
    clock.start();
    const Catalog gone = backend->catalog();
    QVERIFY(!gone.connected);
    QVERIFY(gone.outputs.isEmpty() && gone.inputs.isEmpty() && gone.defaultOutput.isEmpty());
    QVERIFY(!backend->start(Selection{SourceKind::SystemOutput, speakers()}, speakers(), error));
    QCOMPARE(error, kNoServer);
    QVERIFY2(clock.elapsed() < kRefusalMs, qPrintable(QString::number(clock.elapsed())));

    // Down for a few of the backend's attempts; it comes back by itself.
    QSignalSpy changes(backend.get(), &CaptureBackend::catalogChanged);
    // qWait keeps the event loop running, so the backend's own retries can go on meanwhile.
    QTest::qWait(3000);
    QVERIFY2(server.restart(error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(backend->catalog().connected && !changes.isEmpty(), kReconnectMs);
    QCOMPARE(backend->catalog().defaultOutput, speakers());
    playTone();
    // Drops the first capture's blocks and its failure, so the checks below see the new capture
    // alone.
    log.clear();
    QVERIFY2(backend->start(Selection{SourceKind::SystemOutput, speakers()}, speakers(), error),
             qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(!log.keys().isEmpty(), kStartMs);
    const QString key = log.keys().first();
    QTRY_VERIFY_WITH_TIMEOUT(toneAmplitude(log.tail(key, kEngineRate / 4), kTone) > 0.4 &&
                                 log.frames(key) >= kEngineRate / 2,
                             kStartMs);
    QVERIFY(log.failures.isEmpty());
}

QTEST_GUILESS_MAIN(ServerLossTest)
#include "tst_serverloss.moc"
