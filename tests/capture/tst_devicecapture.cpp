#include "capture/pulsebackend.h"
#include "core/engine.h"
#include "tests/capture/blocklog.h"
#include "tests/capture/serverview.h"
#include "tests/support/audioanalysis.h"
#include "tests/support/soundserver.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace tb;
using namespace tb::test;

namespace {

constexpr double kSpeakersTone = 1000.0;
constexpr double kHeadsetTone = 1500.0;
constexpr double kToneAmplitude = 0.5;
constexpr auto kSpeakersPlayer = "tb_devcap_speakers";
constexpr auto kHeadsetPlayer = "tb_devcap_headset";
constexpr int kStartMs = 5000;
constexpr int kQuietWindowMs = 300;
const QString kOpenFailed = QStringLiteral("Не удалось открыть выходное аудиоустройство");

QString firstKey(const BlockLog& log, qsizetype from = 0)
{
    const QStringList keys = log.keys(from);
    return keys.isEmpty() ? QString() : keys.first();
}

} // namespace

class DeviceCaptureTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void capturesChosenOutput_data();
    void capturesChosenOutput();
    void stereoToneKeepsItsLevel();
    void unknownOutputFailsAndEmitsNothing();
    void restartClosesPreviousStreams();
    void stopIsHarmless();
    void timestampsFollowSampleCount();
    void catalogDuringCaptureKeepsAudioFlowing();

private:
    std::unique_ptr<SoundServer> server;
    std::unique_ptr<ServerView> view;
    std::unique_ptr<QProcess> speakersPlayer;
    std::unique_ptr<QProcess> headsetPlayer;
};

void DeviceCaptureTest::initTestCase()
{
    server = SoundServer::shared();
    QVERIFY2(!server->directory().isEmpty(), "needs the private sound server of the fixture");
    view = std::make_unique<ServerView>(*server);

    // One distinctive tone per sink, so each capture can tell them apart even
    // while other tests play their own sounds on the same server.
    ToneSpec speakers;
    speakers.sink = QLatin1String(SoundServer::kSpeakers);
    speakers.frequency = kSpeakersTone;
    speakers.amplitude = kToneAmplitude;
    speakers.seconds = 120;
    speakers.binary = QLatin1String(kSpeakersPlayer);
    speakersPlayer = server->playTone(speakers);
    ToneSpec headset = speakers;
    headset.sink = QLatin1String(SoundServer::kHeadset);
    headset.frequency = kHeadsetTone;
    headset.binary = QLatin1String(kHeadsetPlayer);
    headsetPlayer = server->playTone(headset);
    QTRY_VERIFY_WITH_TIMEOUT(!view->playbackStreams(QLatin1String(kSpeakersPlayer)).isEmpty() &&
                                 !view->playbackStreams(QLatin1String(kHeadsetPlayer)).isEmpty(),
                             kStartMs);
}

void DeviceCaptureTest::cleanupTestCase()
{
    for (QProcess* player : {speakersPlayer.get(), headsetPlayer.get()}) {
        if (player) {
            player->kill();
            player->waitForFinished();
        }
    }
}

void DeviceCaptureTest::capturesChosenOutput_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("sink");
    QTest::addColumn<double>("heard");
    QTest::addColumn<double>("notHeard");

    // An empty sink stands for the catalog's default output.
    QTest::newRow("system output")
        << int(SourceKind::SystemOutput) << QString() << kSpeakersTone << kHeadsetTone;
    QTest::newRow("other output device")
        << int(SourceKind::OutputDevice) << QString::fromLatin1(SoundServer::kHeadset)
        << kHeadsetTone << kSpeakersTone;
}

void DeviceCaptureTest::capturesChosenOutput()
{
    QFETCH(int, kind);
    QFETCH(QString, sink);
    QFETCH(double, heard);
    QFETCH(double, notHeard);

    auto backend = makeCaptureBackend();
    if (sink.isEmpty()) {
        sink = backend->catalog().defaultOutput;
        QCOMPARE(sink, QString::fromLatin1(SoundServer::kSpeakers));
    }
    BlockLog log(backend.get());
    QString error;
    QVERIFY2(backend->start(Selection{SourceKind(kind), sink}, sink, error), qPrintable(error));
    QVERIFY(error.isEmpty());

    // The server's own view of the stream: one record stream of ours, on the
    // sink's monitor, with our name and format.
    const QList<ServerView::RecordStream> streams = view->recordStreams();
    QCOMPARE(streams.size(), 1);
    QCOMPARE(streams.first().source, sink + QStringLiteral(".monitor"));
    QCOMPARE(streams.first().name, QStringLiteral("Созвон"));
    QCOMPARE(streams.first().sampleSpec, QStringLiteral("float32le 1ch 48000Hz"));

    QTRY_VERIFY_WITH_TIMEOUT(!log.keys().isEmpty(), kStartMs);
    const QString key = firstKey(log);
    QCOMPARE(key, QString::number(streams.first().index));
    QTRY_VERIFY_WITH_TIMEOUT(log.frames(key) >= kEngineRate, kStartMs);

    for (qsizetype i = 0; i < log.size(); ++i) {
        const AudioBlock& block = log.at(i).block;
        QCOMPARE(block.streamKey, key);
        QCOMPARE(block.sampleRate, kEngineRate);
        QCOMPARE(block.channels, 1);
        QCOMPARE(block.channelMask, quint64(0));
        QVERIFY(!block.samples.isEmpty());
    }

    const QList<float> tail = log.tail(key, kEngineRate / 2);
    const double level = toneAmplitude(tail, heard);
    const double leak = toneAmplitude(tail, notHeard);
    const double frequency = BlockLog::zeroCrossingFrequency(tail);
    qInfo("tone %.0f Hz: level %.4f, other sink's tone %.5f, measured %.1f Hz", heard, level, leak,
          frequency);
    QVERIFY2(std::abs(level - kToneAmplitude) < 0.05, qPrintable(QString::number(level)));
    QVERIFY2(leak < 0.005, qPrintable(QString::number(leak)));
    QVERIFY2(std::abs(frequency - heard) < heard * 0.01, qPrintable(QString::number(frequency)));

    backend->stop();
}

// What the other side plays in stereo is recorded at the level it was played
// at, whichever server mixes it down: not louder, and not clipped.
void DeviceCaptureTest::stereoToneKeepsItsLevel()
{
    constexpr double kStereoTone = 700.0;
    constexpr double kToleranceDb = 0.5;
    constexpr auto kStereoPlayer = "tb_devcap_stereo";
    ToneSpec stereo;
    stereo.sink = QLatin1String(SoundServer::kSpeakers);
    stereo.frequency = kStereoTone;
    stereo.amplitude = kToneAmplitude;
    stereo.channels = 2;
    stereo.seconds = 30;
    stereo.binary = QLatin1String(kStereoPlayer);
    const std::unique_ptr<QProcess> player = server->playTone(stereo);
    QTRY_VERIFY_WITH_TIMEOUT(!view->playbackStreams(QLatin1String(kStereoPlayer)).isEmpty(),
                             kStartMs);

    auto backend = makeCaptureBackend();
    BlockLog log(backend.get());
    const QString speakers = QLatin1String(SoundServer::kSpeakers);
    QString error;
    QVERIFY2(backend->start(Selection{SourceKind::SystemOutput, speakers}, speakers, error),
             qPrintable(error));
    constexpr int kWindows = 10;
    constexpr qsizetype kWindowFrames = kEngineRate / kWindows;
    QTRY_VERIFY_WITH_TIMEOUT(log.frames(firstKey(log)) >= 2 * kEngineRate, kStartMs);
    const QList<float> tail = log.tail(firstKey(log), kEngineRate);
    backend->stop();
    player->kill();
    player->waitForFinished();

    // The level is what a tenth of a second shows most of the time: a player
    // that falls behind on a loaded machine leaves a moment of silence in the
    // sink, which says nothing of the level the server records at.
    const auto levelOf = [&tail](double frequency) {
        QList<double> levels;
        for (int window = 0; window < kWindows; ++window)
            levels.append(
                toneAmplitude(tail.mid(window * kWindowFrames, kWindowFrames), frequency));
        std::sort(levels.begin(), levels.end());
        return levels.at(kWindows / 2);
    };
    const double level = levelOf(kStereoTone);
    const double db = 20.0 * std::log10(level / kToneAmplitude);
    qInfo("stereo tone played at %.2f recorded at %.4f (%+.2f dB)", kToneAmplitude, level, db);
    QVERIFY2(std::abs(db) <= kToleranceDb, qPrintable(QStringLiteral("%1 dB").arg(db)));
    // The mono tone beside it keeps its level too.
    const double mono = levelOf(kSpeakersTone);
    QVERIFY2(std::abs(20.0 * std::log10(mono / kToneAmplitude)) <= kToleranceDb,
             qPrintable(QString::number(mono)));
}

void DeviceCaptureTest::unknownOutputFailsAndEmitsNothing()
{
    auto backend = makeCaptureBackend();
    QSignalSpy blocks(backend.get(), &CaptureBackend::block);
    QSignalSpy failures(backend.get(), &CaptureBackend::failed);
    QString error;
    QVERIFY(!backend->start(Selection{SourceKind::OutputDevice, QStringLiteral("no_such_sink")},
                            QStringLiteral("no_such_sink"), error));
    QCOMPARE(error, kOpenFailed);
    // The monitor's name is not an output either.
    QVERIFY(!backend->start(Selection{SourceKind::OutputDevice, QString()},
                            QLatin1String(SoundServer::kSpeakers) + QStringLiteral(".monitor"),
                            error));
    QCOMPARE(error, kOpenFailed);
    QVERIFY(!blocks.wait(kQuietWindowMs));
    QCOMPARE(failures.size(), 0);
    QVERIFY(view->recordStreams().isEmpty());
}

void DeviceCaptureTest::restartClosesPreviousStreams()
{
    auto backend = makeCaptureBackend();
    BlockLog log(backend.get());
    const QString speakers = QLatin1String(SoundServer::kSpeakers);
    const QString headset = QLatin1String(SoundServer::kHeadset);
    QString error;
    QVERIFY2(backend->start(Selection{SourceKind::OutputDevice, speakers}, speakers, error),
             qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(!log.keys().isEmpty(), kStartMs);
    const QString oldKey = firstKey(log);

    const qsizetype marker = log.size();
    QVERIFY2(backend->start(Selection{SourceKind::OutputDevice, headset}, headset, error),
             qPrintable(error));
    // By the time start returns, the old stream is gone from the server.
    const QList<ServerView::RecordStream> streams = view->recordStreams();
    QCOMPARE(streams.size(), 1);
    QCOMPARE(streams.first().source, headset + QStringLiteral(".monitor"));

    QTRY_VERIFY_WITH_TIMEOUT(!log.keys(marker).isEmpty(), kStartMs);
    const QString newKey = firstKey(log, marker);
    QVERIFY(newKey != oldKey);
    QCOMPARE(newKey, QString::number(streams.first().index));
    QTRY_VERIFY_WITH_TIMEOUT(log.frames(newKey) >= kEngineRate / 2, kStartMs);
    QCOMPARE(log.keys(marker), QStringList{newKey});
    QVERIFY(toneAmplitude(log.tail(newKey, kEngineRate / 4), kHeadsetTone) > 0.4);

    // A restart that fails still ends the running capture.
    QVERIFY(!backend->start(Selection{SourceKind::OutputDevice, QStringLiteral("gone")},
                            QStringLiteral("gone"), error));
    QCOMPARE(error, kOpenFailed);
    QVERIFY(view->recordStreams().isEmpty());
    QSignalSpy blocks(backend.get(), &CaptureBackend::block);
    QVERIFY(!blocks.wait(kQuietWindowMs));
}

void DeviceCaptureTest::stopIsHarmless()
{
    auto backend = makeCaptureBackend();
    QSignalSpy blocks(backend.get(), &CaptureBackend::block);
    backend->stop();
    backend->stop();

    const QString speakers = QLatin1String(SoundServer::kSpeakers);
    QString error;
    QVERIFY2(backend->start(Selection{SourceKind::SystemOutput, speakers}, speakers, error),
             qPrintable(error));
    QVERIFY(blocks.wait(kStartMs));
    backend->stop();
    backend->stop();
    // Nothing polls a stopped backend, yet the server must let go of the stream.
    QTRY_VERIFY_WITH_TIMEOUT(view->recordStreams().isEmpty(), 2000);
    blocks.clear();
    QVERIFY(!blocks.wait(kQuietWindowMs));

    // The connection survives stop and serves the next capture.
    QVERIFY(!backend->catalog().outputs.isEmpty());
    QVERIFY2(backend->start(Selection{SourceKind::SystemOutput, speakers}, speakers, error),
             qPrintable(error));
    QVERIFY(blocks.wait(kStartMs));
    QCOMPARE(view->recordStreams().size(), 1);

    // Destroying a capturing backend closes its stream on the server too.
    backend.reset();
    QTRY_VERIFY_WITH_TIMEOUT(view->recordStreams().isEmpty(), kStartMs);
}

void DeviceCaptureTest::timestampsFollowSampleCount()
{
    constexpr qint64 kCaptureFrames = 10 * kEngineRate;
    constexpr qint64 kLatencyBoundNs = 520'000'000;
    // Blocks are stamped from the count on a base set by the earliest
    // arrivals; pipewire-pulse hands them over once per graph cycle (21 ms
    // on the tests' server), so that base may move by up to one cycle more
    // there.
    constexpr qint64 kPipeWireCycleNs = 1024 * kNsPerSecond / kEngineRate;
    const qint64 kToleranceNs =
        20'000'000 + (SoundServer::kind() == SoundServer::Kind::PipeWire ? kPipeWireCycleNs : 0);

    auto backend = makeCaptureBackend();
    BlockLog log(backend.get());
    const QString speakers = QLatin1String(SoundServer::kSpeakers);
    QString error;
    QVERIFY2(backend->start(Selection{SourceKind::SystemOutput, speakers}, speakers, error),
             qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(!log.keys().isEmpty(), kStartMs);
    const QString key = firstKey(log);
    QTRY_VERIFY_WITH_TIMEOUT(log.frames(key) >= kCaptureFrames, 15000);
    backend->stop();

    // Each block's stamp against the sample count, taken from the stamps'
    // median rather than from the first block, which may sit anywhere in
    // the stamps' wander.
    std::vector<qint64> offsets;
    qint64 framesBefore = 0;
    qint64 worstAge = 0;
    for (qsizetype i = 0; i < log.size(); ++i) {
        const BlockLog::Entry& entry = log.at(i);
        // Stamped on the same steady clock we read: never after arrival and
        // never much before it.
        const qint64 age = entry.arrivalNs - entry.block.timestamp;
        QVERIFY2(age > 0 && age <= kLatencyBoundNs, qPrintable(QString::number(age)));
        worstAge = std::max(worstAge, age);
        offsets.push_back(entry.block.timestamp - framesBefore * kNsPerSecond / kEngineRate);
        framesBefore += entry.block.samples.size();
    }
    std::vector<qint64> sorted = offsets;
    std::nth_element(sorted.begin(), sorted.begin() + qsizetype(sorted.size() / 2), sorted.end());
    const qint64 median = sorted[sorted.size() / 2];
    qint64 worstDrift = 0;
    for (size_t i = 0; i < offsets.size(); ++i) {
        const qint64 drift = offsets[i] - median;
        worstDrift = std::max(worstDrift, std::abs(drift));
        QVERIFY2(std::abs(drift) <= kToleranceNs,
                 qPrintable(QStringLiteral("block %1 drifts %2 ns").arg(i).arg(drift)));
    }
    qInfo("%lld blocks over %.2f s: worst drift %.2f ms, oldest block %.2f ms at arrival",
          static_cast<long long>(log.size()), double(framesBefore) / kEngineRate,
          double(worstDrift) / 1e6, double(worstAge) / 1e6);
}

void DeviceCaptureTest::catalogDuringCaptureKeepsAudioFlowing()
{
    constexpr qint64 kJoinToleranceNs = 15'000'000;
    constexpr int kCatalogCalls = 5;

    auto backend = makeCaptureBackend();
    BlockLog log(backend.get());
    const QString speakers = QLatin1String(SoundServer::kSpeakers);
    QString error;
    QVERIFY2(backend->start(Selection{SourceKind::SystemOutput, speakers}, speakers, error),
             qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(log.frames(firstKey(log)) >= kEngineRate / 4, kStartMs);
    const QString key = firstKey(log);

    const qsizetype marker = log.size() - 1;
    for (int i = 0; i < kCatalogCalls; ++i) {
        const Catalog catalog = backend->catalog();
        QCOMPARE(catalog.defaultOutput, speakers);
        QVERIFY(catalog.outputs.size() >= 2);
    }
    QTRY_VERIFY_WITH_TIMEOUT(log.frames(key, marker) >= kEngineRate / 2, kStartMs);
    backend->stop();

    // Every block joins the one before it without a jump, and none is a hole.
    // The tone is judged over whole 10 ms stretches: the server may split a
    // fragment where its memory blocks end, into pieces of a few samples.
    QList<float> joined;
    for (qsizetype i = marker + 1; i < log.size(); ++i) {
        const AudioBlock& previous = log.at(i - 1).block;
        const AudioBlock& current = log.at(i).block;
        QCOMPARE(current.streamKey, key);
        const qint64 expected = previous.samples.size() * kNsPerSecond / kEngineRate;
        const qint64 step = current.timestamp - previous.timestamp;
        QVERIFY2(std::abs(step - expected) <= kJoinToleranceNs,
                 qPrintable(QStringLiteral("block %1: step %2 ns, length %3 ns")
                                .arg(i)
                                .arg(step)
                                .arg(expected)));
        joined += current.samples;
    }
    constexpr qsizetype kStretch = kEngineRate / 100;
    for (qsizetype at = 0; at + kStretch <= joined.size(); at += kStretch)
        QVERIFY2(toneAmplitude(joined, kSpeakersTone, at, kStretch) > 0.3,
                 qPrintable(QStringLiteral("at frame %1").arg(at)));
}

QTEST_GUILESS_MAIN(DeviceCaptureTest)
#include "tst_devicecapture.moc"
