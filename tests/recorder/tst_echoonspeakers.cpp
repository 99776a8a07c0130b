#include "core/callfiles.h"
#include "core/engine.h"
#include "tests/recorder/workerrig.h"
#include "tests/support/audioanalysis.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <cmath>

using namespace tb;
using namespace tb::test;

namespace {

constexpr double kVoiceHz = 1000;
constexpr double kVoice = 0.1;
// The speakers 40 ms away from the microphone, at -6 dB.
constexpr int kSpeakersLatencyMs = 40;
constexpr auto kSpeakersGain = "0.5";
constexpr qint64 kRecordedMs = 20000;
// Measured from here on: the canceller has converged, with room to spare for
// a loaded machine.
constexpr qint64 kSettledMs = 5000;
constexpr qint64 kFarAloneMs = 6000;
constexpr qint64 kVoiceOnsetMs = 1000;
constexpr qint64 kMeasuredMs = 8000;
constexpr qsizetype kTailFrames = kEngineRate / 2;
constexpr double kLeastEchoLossDb = 15.0;
constexpr double kMostVoiceChangeDb = 1.5;
constexpr double kLeastDoubleTalkEchoLossDb = 3.0;

double energy(const QList<float>& samples, qsizetype begin, qsizetype end)
{
    double sum = 0;
    for (qsizetype n = begin; n < end; ++n)
        sum += double(samples.at(n)) * samples.at(n);
    return sum;
}

// The tone's mean strength over 50 ms windows: a long Goertzel window would
// miss a tone whose rate drifts a little against the server's clock.
double voiceLevel(const QList<float>& samples, qsizetype begin, qsizetype end)
{
    constexpr qsizetype window = kEngineRate / 20;
    double sum = 0;
    int windows = 0;
    for (qsizetype n = begin; n + window <= end; n += window, ++windows)
        sum += toneAmplitude(samples, kVoiceHz, n, window);
    return windows > 0 ? sum / windows : 0.0;
}

double decibels(double ratio)
{
    return 10.0 * std::log10(std::max(ratio, 1e-12));
}

void stopProcess(std::unique_ptr<QProcess>& process)
{
    if (process) {
        process->kill();
        process->waitForFinished();
        process.reset();
    }
}

} // namespace

// A call on laptop speakers: the microphone hears the other side too, and
// the recording must hold it only once. On a private server whose speakers
// are looped back into the microphone's feed.
class EchoOnSpeakersTest : public QObject
{
    Q_OBJECT

    SoundServer server;
    QString farFile;

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(server.start(QDir(testRoot()).filePath(QStringLiteral("pulse")), error),
                 qPrintable(error));
        // Noise shaped like a voice: its band, in syllables with pauses, cut
        // above 7 kHz as a call's wideband codec does. The echo is learnt
        // below 12 kHz only, where a voice has nearly all of itself.
        farFile = QDir(testRoot()).filePath(QStringLiteral("far.wav"));
        QProcess sox;
        sox.start(
            QStringLiteral("sox"),
            {QStringLiteral("-n"),      QStringLiteral("-r"),      QString::number(kEngineRate),
             QStringLiteral("-c"),      QStringLiteral("1"),       farFile,
             QStringLiteral("synth"),   QStringLiteral("120"),     QStringLiteral("pinknoise"),
             QStringLiteral("band"),    QStringLiteral("-n"),      QStringLiteral("1200"),
             QStringLiteral("1500"),    QStringLiteral("tremolo"), QStringLiteral("3"),
             QStringLiteral("90"),      QStringLiteral("lowpass"), QStringLiteral("7000"),
             QStringLiteral("lowpass"), QStringLiteral("7000"),    QStringLiteral("gain"),
             QStringLiteral("-n"),      QStringLiteral("-8")});
        QVERIFY(sox.waitForFinished(30000));
        QVERIFY2(sox.exitCode() == 0, sox.readAllStandardError().constData());
    }

    void cleanupTestCase() { server.stop(); }

    void otherSideOnlyOnce_data()
    {
        QTest::addColumn<bool>("speakers");
        QTest::addColumn<bool>("voice");
        QTest::addColumn<bool>("oneCore");
        QTest::newRow("speakers") << true << false << false;
        QTest::newRow("speakers, double talk") << true << true << false;
        QTest::newRow("headset") << false << true << false;
        // A busy machine, made certain: pipewire-pulse, all on one core,
        // held back the microphone that the speakers fed for as long as the
        // same connection also recorded the speakers.
        QTest::newRow("speakers, server on one core") << true << false << true;
    }

    void otherSideOnlyOnce()
    {
        QFETCH(bool, speakers);
        QFETCH(bool, voice);
        QFETCH(bool, oneCore);
        if (oneCore)
            QVERIFY(pinServer(QStringLiteral("0")));
        const auto unpin = qScopeGuard([&] {
            if (oneCore)
                pinServer(QStringLiteral("0-%1").arg(QThread::idealThreadCount() - 1));
        });
        bool ok = false;
        QString module;
        if (speakers) {
            module =
                server
                    .pactl({QStringLiteral("load-module"), QStringLiteral("module-loopback"),
                            QStringLiteral("source=%1.monitor")
                                .arg(QLatin1String(SoundServer::kSpeakers)),
                            QStringLiteral("sink=%1").arg(QLatin1String(SoundServer::kMicFeed)),
                            QStringLiteral("latency_msec=%1").arg(kSpeakersLatencyMs)},
                           &ok)
                    .trimmed();
            QVERIFY(ok);
        }
        // Whatever happens below, the room is put back for the next case.
        const auto unload = qScopeGuard([&] {
            if (!module.isEmpty())
                server.pactl({QStringLiteral("unload-module"), module});
        });
        if (speakers) {
            QString input;
            QTRY_VERIFY_WITH_TIMEOUT(!(input = loopbackInput(module)).isEmpty(), 10000);
            server.pactl(
                {QStringLiteral("set-sink-input-volume"), input, QLatin1String(kSpeakersGain)},
                &ok);
            QVERIFY(ok);
        }

        std::unique_ptr<QProcess> far(new QProcess);
        far->start(
            QStringLiteral("paplay"),
            {QStringLiteral("--device=%1").arg(QLatin1String(SoundServer::kSpeakers)), farFile});
        QVERIFY(far->waitForStarted());
        const auto stopFar = qScopeGuard([&] { stopProcess(far); });
        Settings settings;
        settings.format = AudioFormat::Wav;
        settings.compressionEnabled = false;
        settings.separateTracks = true;
        settings.echoCancellation = true;
        WorkerRig rig;
        const QString part = partFile(QStringLiteral("echo-") +
                                      QString::fromLatin1(QTest::currentDataTag())
                                          .replace(QLatin1Char(' '), QLatin1Char('-'))
                                          .remove(QLatin1Char(',')) +
                                      QStringLiteral(".wav"));
        rig.begin(settings, part);
        QVERIFY(rig.began->wait(10000));
        const auto recordedMs = [&rig] {
            return rig.progress->isEmpty() ? 0 : rig.progress->last().value(0).toLongLong();
        };
        // On speakers the far end talks alone first, as calls do, and the
        // user joins in later; with a headset the voice is there at once.
        const qint64 voiceFromMs = speakers ? kFarAloneMs : 0;
        std::unique_ptr<QProcess> near;
        const auto stopNear = qScopeGuard([&] { stopProcess(near); });
        qint64 measuredFromMs = kSettledMs;
        if (voice) {
            QTRY_VERIFY_WITH_TIMEOUT(recordedMs() >= voiceFromMs, kRecordedMs * 4);
            ToneSpec tone;
            tone.sink = QLatin1String(SoundServer::kMicFeed);
            tone.frequency = kVoiceHz;
            tone.amplitude = kVoice;
            tone.applicationName = QStringLiteral("Голос");
            tone.binary = QStringLiteral("voice");
            near = server.playTone(tone);
            QVERIFY(near);
            // Progress lags the sound a little: a second more for the voice
            // to be there for certain.
            measuredFromMs = std::max(measuredFromMs, recordedMs() + kVoiceOnsetMs);
        }
        QTRY_VERIFY_WITH_TIMEOUT(recordedMs() >= measuredFromMs + kMeasuredMs, kRecordedMs * 4);
        rig.stop();
        QVERIFY(rig.waitCompleted());
        QCOMPARE(rig.completedError(), QString());
        // Both sides whole: a side the server held back would be a gap.
        for (int i = 0; i < rig.sources->size(); ++i) {
            const QJsonObject details = rig.sourceDetails(i);
            QVERIFY2(details.value(QStringLiteral("event")).toString() != QLatin1String("gap"),
                     qPrintable(rig.sourceTexts().join(QStringLiteral(" | "))));
        }

        QString error;
        const QList<float> mix = decodeAudio(rig.completedPath(), {}, &error);
        const qsizetype begin = msToFrames(measuredFromMs);
        QVERIFY2(mix.size() > begin + kEngineRate, qPrintable(error));
        const QString tracks = tracksPathFor(rig.completedPath());
        const QList<float> raw = decodeChannel(tracks, 0, &error);
        const QList<float> otherSide = decodeChannel(tracks, 1, &error);
        QVERIFY2(raw.size() >= mix.size() - 1 && otherSide.size() >= mix.size() - 1,
                 qPrintable(error));
        // Without the compressor the mix is the sum of the cleaned microphone
        // and the other side, so what is left of it beside the other side is
        // the microphone as the listener hears it.
        QList<float> cleaned(mix.size() - 1);
        for (qsizetype n = 0; n < cleaned.size(); ++n)
            cleaned[n] = mix.at(n) - otherSide.at(n);
        const qsizetype end = cleaned.size() - kTailFrames;
        QVERIFY(energy(otherSide, begin, end) > 0);
        QVERIFY2(energy(raw, begin, end) > 0, "the microphone was never heard");

        const double change = decibels(energy(cleaned, begin, end) / energy(raw, begin, end));
        const double rawVoice = voiceLevel(raw, begin, end);
        const double keptVoice = voiceLevel(cleaned, begin, end);
        const QString figures = QStringLiteral("microphone changed by %1 dB, voice %2 -> %3")
                                    .arg(change)
                                    .arg(rawVoice)
                                    .arg(keptVoice);
        qInfo("%s", qPrintable(figures));
        if (!speakers) {
            // A headset: nothing to remove, and nothing is.
            QVERIFY2(std::fabs(change) <= 0.5, qPrintable(figures));
            return;
        }
        if (!voice) {
            // The other side, heard through the speakers, gone: 25 dB is the
            // goal, 26-47 dB was measured, and now and then about 21 dB on
            // pipewire-pulse, whose graph moves the echo by fractions of a
            // frame under the model.
            QVERIFY2(change <= -kLeastEchoLossDb, qPrintable(figures));
            return;
        }
        // Both talk: the user's voice stays as it was, within 1 dB and a
        // margin, and the echo beside it is still less.
        QVERIFY2(rawVoice > kVoice / 2, qPrintable(figures));
        const double voiceChange = 20.0 * std::log10(keptVoice / rawVoice);
        QVERIFY2(std::fabs(voiceChange) <= kMostVoiceChangeDb, qPrintable(figures));
        const double echo = decibels(energy(withoutTone(cleaned, kVoiceHz), begin, end) /
                                     energy(withoutTone(raw, kVoiceHz), begin, end));
        qInfo("voice changed by %.2f dB, echo beside it by %.1f dB", voiceChange, echo);
        // Much less than alone: the voice is 17 dB above the echo, under
        // which the model learns slowly, and both servers' loops move the
        // echo by a fraction of a millisecond meanwhile (4-24 dB seen).
        QVERIFY2(echo <= -kLeastDoubleTalkEchoLossDb, qPrintable(figures));
    }

private:
    // Every thread of the server's processes onto the given CPUs.
    bool pinServer(const QString& cpus) const
    {
        const QDir dir(QDir(testRoot()).filePath(QStringLiteral("pulse")));
        QStringList pids;
        for (const QString& name : {QStringLiteral("server.pid"), QStringLiteral("daemons.pids")}) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                pids += QString::fromLatin1(file.readAll())
                            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        }
        bool pinned = !pids.isEmpty();
        for (const QString& pid : std::as_const(pids)) {
            QProcess taskset;
            taskset.start(QStringLiteral("taskset"), {QStringLiteral("-a"), QStringLiteral("-p"),
                                                      QStringLiteral("-c"), cpus, pid.trimmed()});
            pinned = taskset.waitForFinished(10000) && taskset.exitCode() == 0 && pinned;
        }
        return pinned;
    }

    // The loopback's playback stream, by the module that owns it: the
    // driver's name that PulseAudio lists is pipewire-pulse's own there.
    QString loopbackInput(const QString& module) const
    {
        const QString list = server.pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")});
        QString input;
        for (const QString& raw : list.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QString line = raw.trimmed();
            if (line.startsWith(QLatin1String("Sink Input #")))
                input = line.mid(int(qstrlen("Sink Input #")));
            else if (line == QStringLiteral("Owner Module: ") + module)
                return input;
        }
        return {};
    }
};

QTEST_GUILESS_MAIN(EchoOnSpeakersTest)
#include "tst_echoonspeakers.moc"
