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
// Connecting gives up after 1.5 s; allow for a loaded machine on top.
constexpr qint64 kConnectGiveUpMs = 2500;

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
    void lossIsReportedOnceAndStartReconnects();

private:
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
    player = server.playTone(tone);
}

void ServerLossTest::lossIsReportedOnceAndStartReconnects()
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
    QCOMPARE(log.failures.first(), QStringLiteral("Соединение с аудиосервером потеряно"));
    QSignalSpy blocks(backend.get(), &CaptureBackend::block);
    QSignalSpy failures(backend.get(), &CaptureBackend::failed);
    QVERIFY(!failures.wait(kQuietWindowMs));
    QCOMPARE(blocks.size(), 0);
    QCOMPARE(log.size(), log.blocksAtFirstFailure);
    backend->stop();

    // With no server at all, start says so within its bounded wait.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!backend->start(Selection{SourceKind::SystemOutput, speakers()}, speakers(), error));
    QCOMPARE(error, QStringLiteral("Не удалось подключиться к PulseAudio / pipewire-pulse"));
    QVERIFY2(clock.elapsed() < kConnectGiveUpMs, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(backend->catalog().outputs.isEmpty());

    QVERIFY2(server.restart(error), qPrintable(error));
    playTone();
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
