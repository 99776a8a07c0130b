#include "capture/capturebackend.h"
#include "core/engine.h"
#include "core/steadyclock.h"
#include "tests/capture/blocklog.h"
#include "tests/capture/serverview.h"
#include "tests/support/audioanalysis.h"
#include "tests/support/soundserver.h"
#include "tests/support/testpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

using namespace tb;
using namespace tb::test;

namespace {

constexpr double kAmplitude = 0.5;
constexpr double kOtherTone = 1200.0;
constexpr int kStartMs = 5000;
// A refresh about once a second, plus opening the record stream and the
// server's own start-up of the new stream.
constexpr int kFollowMs = 3000;
constexpr qint64 kSettleNs = 300'000'000;
constexpr auto kBinary = "tb_call";
const QString kTarget = QStringLiteral("app:tb_call");

Selection application()
{
    return Selection{SourceKind::Application, kTarget};
}

} // namespace

class ApplicationCaptureTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void capturesEveryStreamOfTheApplicationOnly_data();
    void capturesEveryStreamOfTheApplicationOnly();
    void endedStreamStopsAndNewOneResumes();
    void movedStreamIsFollowed_data();
    void movedStreamIsFollowed();
    void applicationWithoutStreamsFails();

private:
    SoundServer server;
    std::unique_ptr<ServerView> view;
    std::vector<std::unique_ptr<QProcess>> players;

    void stopPlayers();
    void play(const QString& sink, double frequency, const QString& binary = QLatin1String(kBinary),
              const QString& name = QStringLiteral("Звонок"));
    bool waitForPlayers(const QString& binary, int count);
};

void ApplicationCaptureTest::initTestCase()
{
    QString error;
    QVERIFY2(server.start(QDir(testRoot()).filePath(QStringLiteral("server")), error),
             qPrintable(error));
    view = std::make_unique<ServerView>(server);
}

void ApplicationCaptureTest::stopPlayers()
{
    for (const std::unique_ptr<QProcess>& player : players) {
        player->kill();
        player->waitForFinished();
    }
    players.clear();
}

void ApplicationCaptureTest::cleanup()
{
    stopPlayers();
    QTRY_VERIFY_WITH_TIMEOUT(view->playbackStreams(QLatin1String(kBinary)).isEmpty(), kStartMs);
}

void ApplicationCaptureTest::play(const QString& sink, double frequency, const QString& binary,
                                  const QString& name)
{
    ToneSpec tone;
    tone.sink = sink;
    tone.frequency = frequency;
    tone.amplitude = kAmplitude;
    tone.seconds = 30;
    tone.binary = binary;
    tone.applicationName = name;
    players.push_back(server.playTone(tone));
}

bool ApplicationCaptureTest::waitForPlayers(const QString& binary, int count)
{
    QElapsedTimer clock;
    clock.start();
    while (view->playbackStreams(binary).size() != count) {
        if (clock.elapsed() > kStartMs)
            return false;
        QTest::qWait(20);
    }
    return true;
}

void ApplicationCaptureTest::capturesEveryStreamOfTheApplicationOnly_data()
{
    QTest::addColumn<QString>("secondSink");
    QTest::addColumn<QString>("secondName");

    // Both players are processes of their own with the same binary; the id
    // joins them whatever they call themselves and wherever they play.
    QTest::newRow("two streams on one output")
        << QString::fromLatin1(SoundServer::kSpeakers) << QStringLiteral("Звонок");
    QTest::newRow("two processes on two outputs")
        << QString::fromLatin1(SoundServer::kHeadset) << QStringLiteral("Звонок, вкладка 2");
}

void ApplicationCaptureTest::capturesEveryStreamOfTheApplicationOnly()
{
    QFETCH(QString, secondSink);
    QFETCH(QString, secondName);
    const QString speakers = QLatin1String(SoundServer::kSpeakers);
    const QList<double> tones{600.0, 900.0};

    play(speakers, tones.at(0));
    play(secondSink, tones.at(1), QLatin1String(kBinary), secondName);
    play(speakers, kOtherTone, QStringLiteral("tb_other"), QStringLiteral("Другое"));
    QVERIFY(waitForPlayers(QLatin1String(kBinary), 2));
    QVERIFY(waitForPlayers(QStringLiteral("tb_other"), 1));

    auto backend = makeCaptureBackend();
    BlockLog log(backend.get());
    QString error;
    QVERIFY2(backend->start(application(), kTarget, error), qPrintable(error));

    // One record stream per playback stream. Which source the server names
    // for such a stream is its own business (pipewire-pulse names none):
    // what each one hears is checked below.
    const QList<ServerView::RecordStream> streams = view->recordStreams();
    QCOMPARE(streams.size(), 2);
    QSet<QString> serverKeys;
    for (const ServerView::RecordStream& stream : streams) {
        serverKeys.insert(QString::number(stream.index));
        QCOMPARE(stream.name, QStringLiteral("Созвон"));
    }

    QTRY_COMPARE_WITH_TIMEOUT(log.keys().size(), 2, kStartMs);
    const QStringList keys = log.keys();
    QCOMPARE(QSet<QString>(keys.begin(), keys.end()), serverKeys);
    QTRY_VERIFY_WITH_TIMEOUT(log.frames(keys.at(0)) >= kEngineRate / 2 &&
                                 log.frames(keys.at(1)) >= kEngineRate / 2,
                             kStartMs);

    // Each record stream hears its own playback stream and nothing else.
    QSet<double> heard;
    for (const QString& key : keys) {
        const QList<float> tail = log.tail(key, kEngineRate / 4);
        const double first = toneAmplitude(tail, tones.at(0));
        const double second = toneAmplitude(tail, tones.at(1));
        const double other = toneAmplitude(tail, kOtherTone);
        qInfo("stream %s: %.4f at %.0f Hz, %.4f at %.0f Hz, other application %.5f",
              qPrintable(key), first, tones.at(0), second, tones.at(1), other);
        QVERIFY(other < 0.005);
        QVERIFY(std::min(first, second) < 0.005);
        QVERIFY(std::abs(std::max(first, second) - kAmplitude) < 0.05);
        heard.insert(first > second ? tones.at(0) : tones.at(1));
    }
    QCOMPARE(heard.size(), 2);
    QVERIFY(log.failures.isEmpty());
}

void ApplicationCaptureTest::endedStreamStopsAndNewOneResumes()
{
    constexpr double kTone = 800.0;
    const QString speakers = QLatin1String(SoundServer::kSpeakers);
    play(speakers, kTone);
    QVERIFY(waitForPlayers(QLatin1String(kBinary), 1));

    auto backend = makeCaptureBackend();
    BlockLog log(backend.get());
    QString error;
    QVERIFY2(backend->start(application(), kTarget, error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(log.size() > 10, kStartMs);

    stopPlayers();
    QVERIFY(waitForPlayers(QLatin1String(kBinary), 0));
    QTRY_VERIFY_WITH_TIMEOUT(view->recordStreams().isEmpty(), kFollowMs);
    // What the server had already sent may still trickle in; then silence,
    // over more than one refresh, and no complaint about it.
    // (Blocks that came while this thread waited for pactl are taken first.)
    QTRY_VERIFY_WITH_TIMEOUT((QCoreApplication::processEvents(),
                              steadyNowNs() - log.at(log.size() - 1).arrivalNs > kSettleNs),
                             kFollowMs);
    QSignalSpy blocks(backend.get(), &CaptureBackend::block);
    QVERIFY(!blocks.wait(1500));
    QVERIFY(log.failures.isEmpty());

    const qsizetype marker = log.size();
    QElapsedTimer clock;
    clock.start();
    play(speakers, kTone);
    QVERIFY(waitForPlayers(QLatin1String(kBinary), 1));
    const qint64 appeared = clock.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(!log.keys(marker).isEmpty(), kFollowMs);
    const qint64 firstBlock = clock.elapsed();
    qInfo("new playback stream listed after %lld ms, first block after %lld ms",
          static_cast<long long>(appeared), static_cast<long long>(firstBlock));
    const QString key = log.keys(marker).first();
    QTRY_VERIFY_WITH_TIMEOUT(log.frames(key) >= kEngineRate / 2, kStartMs);
    QVERIFY(toneAmplitude(log.tail(key, kEngineRate / 4), kTone) > 0.45);
    QVERIFY(log.failures.isEmpty());
}

void ApplicationCaptureTest::movedStreamIsFollowed_data()
{
    QTest::addColumn<QStringList>("moves");

    const QString speakers = QLatin1String(SoundServer::kSpeakers);
    const QString headset = QLatin1String(SoundServer::kHeadset);
    QTest::newRow("to another output") << QStringList{headset};
    // PulseAudio kills the record stream on the first move (pipewire-pulse
    // keeps it); coming back before the next refresh must not leave it dead.
    QTest::newRow("away and back between refreshes") << QStringList{headset, speakers};
}

void ApplicationCaptureTest::movedStreamIsFollowed()
{
    QFETCH(QStringList, moves);
    constexpr double kTone = 1000.0;
    play(QLatin1String(SoundServer::kSpeakers), kTone);
    QVERIFY(waitForPlayers(QLatin1String(kBinary), 1));
    const quint32 input = view->playbackStreams(QLatin1String(kBinary)).first();

    auto backend = makeCaptureBackend();
    BlockLog log(backend.get());
    QString error;
    QVERIFY2(backend->start(application(), kTarget, error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(log.frames(log.keys().value(0)) >= kEngineRate / 4, kStartMs);

    const qsizetype marker = log.size();
    QElapsedTimer clock;
    clock.start();
    for (const QString& sink : moves)
        QVERIFY(view->move(input, sink));

    // Wherever the playback went, it is still heard, through one record
    // stream: reopened by us where the server ended ours on the move, the
    // same one where the server carried it along.
    const auto heardAgain = [&] {
        const QList<ServerView::RecordStream> streams = view->recordStreams();
        if (streams.size() != 1)
            return false;
        const QString key = QString::number(streams.first().index);
        return log.frames(key, marker) >= kEngineRate / 4 &&
               toneAmplitude(log.tail(key, kEngineRate / 4), kTone) > 0.45;
    };
    QTRY_VERIFY_WITH_TIMEOUT(heardAgain(), kFollowMs + kStartMs);
    qInfo("heard again %lld ms after the move", static_cast<long long>(clock.elapsed()));
    QVERIFY(log.failures.isEmpty());
}

void ApplicationCaptureTest::applicationWithoutStreamsFails()
{
    // Someone else plays; the chosen application does not.
    play(QLatin1String(SoundServer::kSpeakers), kOtherTone, QStringLiteral("tb_other"),
         QStringLiteral("Другое"));
    QVERIFY(waitForPlayers(QStringLiteral("tb_other"), 1));

    auto backend = makeCaptureBackend();
    QSignalSpy blocks(backend.get(), &CaptureBackend::block);
    QString error;
    QVERIFY(!backend->start(application(), kTarget, error));
    QCOMPARE(error, QStringLiteral("У приложения пока нет аудиопотоков"));
    QVERIFY(view->recordStreams().isEmpty());
    // No retrying behind the caller's back: the application starting to play
    // now is not picked up.
    play(QLatin1String(SoundServer::kSpeakers), 600.0);
    QVERIFY(waitForPlayers(QLatin1String(kBinary), 1));
    QVERIFY(!blocks.wait(1500));
    QVERIFY(view->recordStreams().isEmpty());
}

QTEST_GUILESS_MAIN(ApplicationCaptureTest)
#include "tst_applicationcapture.moc"
