/*
 * Records a generated two-sided call through WorkerRig against a private sound server and checks
 * the files by decoding them. One test listens for two tones of different pitch, one for each
 * side, in the mix and in the two channels of the separate tracks file. The other switches from
 * tone to tone, sets a marker at each switch, finds the switches again in the decoded sound, and
 * then reads the chapters of exported files with ffprobe. The tests share the server and the two
 * long tones started in initTestCase, and markersFollowTheFile ends one of those tones, so it has
 * to run after sidesApart.
 */
#include "core/callfiles.h"
#include "core/engine.h"
#include "core/marker.h"
#include "media/exportjob.h"
#include "tests/recorder/workerrig.h"
#include "tests/support/audioanalysis.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>

#include <cmath>

using namespace tb;
using namespace tb::test;

namespace {

constexpr double kCallHz = 440;
constexpr double kVoiceHz = 1000;
constexpr double kPlayed = 0.3;
// What a tone that is not in a channel may leave there, against the one that
// is: codec noise only.
constexpr double kApart = 0.05;
// An integer division, so conversions between frames and milliseconds are exact only for an engine
// rate that is a multiple of 1000.
constexpr qsizetype kFramesPerMs = kEngineRate / 1000;
// Wider than the 1 ms that sidesApart accepts, so a larger shift is still measured and printed.
// The sum of 440 and 1000 Hz repeats only every 25 ms (their common divisor is 40 Hz), so there is
// no second exact match within 3 ms either way.
constexpr qsizetype kLagSearch = 3 * kFramesPerMs;

QString finalName(const QString& part)
{
    // Cuts as many characters as the suffix has without checking that they are the suffix, so it
    // must only be given part paths.
    return part.left(part.size() - int(qstrlen(kPartSuffix)));
}

struct Lag
{
    // Positive when the sum of the sides comes later than the mix.
    qsizetype frames = 0;
    // Energy of the difference at that lag, relative to the mix's own.
    double residual = 1;
};

// How far the sum of the sides is shifted against the mix, over a second of
// the middle of the call.
Lag bestLag(const QList<float>& mix, const QList<float>& left, const QList<float>& right)
{
    // Needs a mix of at least one second, otherwise begin is negative and at() goes out of range.
    // The caller has already checked for more than three seconds.
    const qsizetype begin = mix.size() / 2 - kEngineRate / 2;
    const qsizetype count = kEngineRate;
    Lag best;
    double energy = 0;
    for (qsizetype i = begin; i < begin + count; ++i)
        energy += double(mix.at(i)) * mix.at(i);
    // Tries every shift frame by frame and keeps the one with the smallest difference. On equal
    // residuals the first one found stays, because the comparison below is strict.
    for (qsizetype lag = -kLagSearch; lag <= kLagSearch; ++lag) {
        double difference = 0;
        for (qsizetype i = begin; i < begin + count; ++i) {
            const qsizetype j = i + lag;
            // value() gives 0 outside the list, so a shifted index past the end of a side counts
            // as silence, while the mix is read with at() and must be in range.
            const double sum = double(left.value(j)) + double(right.value(j));
            difference += (mix.at(i) - sum) * (mix.at(i) - sum);
        }
        // A silent mix would divide by zero. It gets residual 1 instead, which never beats the
        // initial value, so the result stays at lag 0 and residual 1 and fails the caller's limit.
        const double residual = energy > 0 ? difference / energy : 1;
        if (residual < best.residual)
            best = Lag{lag, residual};
    }
    return best;
}

// The tone's strength in its strongest 20 ms within [from, to): what it was
// played at, even where a loaded machine left gaps in the sound.
double strongest(const QList<float>& samples, double frequency, qsizetype from, qsizetype to)
{
    constexpr qsizetype window = 20 * kFramesPerMs;
    double best = 0;
    // Windows overlap by half, 10 ms apart. A start before the file is moved to 0 and an end past
    // it is cut, and a range too short for one window returns 0, which the callers' lower limits
    // reject.
    for (qsizetype n = std::max<qsizetype>(0, from); n + window < std::min(to, samples.size());
         n += window / 2)
        best = std::max(best, toneAmplitude(samples, frequency, n, window));
    return best;
}

// Where a tone starts within [from, to): the middle of the first 20 ms
// window in which it has half the strength it settles at.
qsizetype toneOnset(const QList<float>& samples, double frequency, qsizetype from, qsizetype to,
                    double settled)
{
    constexpr qsizetype window = 20 * kFramesPerMs;
    // Steps by 1 ms, which is the precision of the result. For a tone that begins at 1000 ms, the
    // window starting at 990 ms is half filled and measures about half the settled strength, so
    // its middle, 1000 ms, is returned.
    for (qsizetype n = std::max<qsizetype>(0, from); n + window < std::min(to, samples.size());
         n += kFramesPerMs) {
        if (toneAmplitude(samples, frequency, n, window) >= settled / 2)
            return n + window / 2;
    }
    // No window was loud enough. Callers must check for -1 before they use the result as a
    // position.
    return -1;
}

// Waits for the process to end before the object goes, as QProcess complains when it is destroyed
// while running. An empty pointer is left alone, so a player may be stopped twice: callTone is
// stopped in markersFollowTheFile and again in cleanupTestCase.
void stopPlayer(std::unique_ptr<QProcess>& player)
{
    if (player) {
        player->kill();
        player->waitForFinished();
        player.reset();
    }
}

// Returns an empty array when ffprobe does not start, fails or prints no valid JSON. The caller
// tells this from the array's size, and error then holds what ffprobe wrote to its error output.
QJsonArray chaptersOf(const QString& path, QString& error)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_chapters"),
                 QStringLiteral("-of"), QStringLiteral("json"), path});
    probe.waitForFinished(30000);
    error = QString::fromUtf8(probe.readAllStandardError());
    return QJsonDocument::fromJson(probe.readAllStandardOutput())
        .object()
        .value(QStringLiteral("chapters"))
        .toArray();
}

} // namespace

// Both sides of a call in a file of their own, and markers set during the
// call, on a private sound server with its virtual microphone and the real
// ffmpeg.
class TracksAndMarkersTest : public QObject
{
    Q_OBJECT

    SoundServer server;
    // Declared after the server, so the players are destroyed before the server they play to.
    std::unique_ptr<QProcess> callTone;
    std::unique_ptr<QProcess> micTone;

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(server.start(QDir(testRoot()).filePath(QStringLiteral("pulse")), error),
                 qPrintable(error));
        // The two tones differ in pitch and in where they are played: this one goes to ToneSpec's
        // default sink, the other into the feed of the virtual microphone. Ten minutes is meant to
        // outlast all the rows of sidesApart, which share these players.
        ToneSpec call;
        call.frequency = kCallHz;
        call.amplitude = kPlayed;
        call.seconds = 600;
        callTone = server.playTone(call);
        ToneSpec mic;
        mic.sink = QLatin1String(SoundServer::kMicFeed);
        mic.frequency = kVoiceHz;
        mic.amplitude = kPlayed;
        mic.seconds = 600;
        mic.applicationName = QStringLiteral("Голос");
        mic.binary = QStringLiteral("voice");
        micTone = server.playTone(mic);
    }

    void cleanupTestCase()
    {
        stopPlayer(callTone);
        stopPlayer(micTone);
    }

    void sidesApart_data()
    {
        QTest::addColumn<QString>("formatName");
        QTest::addColumn<bool>("compression");
        // A ratio of energies, not of amplitudes: 0.001 lets the difference reach about 3 % of the
        // mix's amplitude, 0.2 about 45 %. A negative value turns the comparison off, which the
        // compressed row needs because its mix is no longer a plain sum.
        QTest::addColumn<double>("maximumResidual");
        // Without a codec the mix is exactly the sum of the sides.
        QTest::newRow("wav") << QStringLiteral("wav") << false << 0.001;
        QTest::newRow("opus") << QStringLiteral("opus") << false << 0.2;
        QTest::newRow("opus, compressed mix") << QStringLiteral("opus") << true << -1.0;
    }

    void sidesApart()
    {
        QFETCH(QString, formatName);
        QFETCH(bool, compression);
        QFETCH(double, maximumResidual);
        Settings settings;
        const AudioFormat format = formatFromText(formatName);
        settings.format = format;
        settings.compressionEnabled = compression;
        settings.separateTracks = true;
        // The tracks keep the microphone as it came and the mix has it
        // cleaned of the speakers' echo: only without the cleaning is the
        // mix their sum to the sample.
        settings.echoCancellation = false;
        WorkerRig rig;
        // Makes a file name of the row's tag: "opus, compressed mix" becomes
        // sides-opus-compressed-mix.opus, to which partFile adds its suffix. Each row therefore
        // records into a file of its own.
        const QString part = partFile(QStringLiteral("sides-") +
                                      QString::fromLatin1(QTest::currentDataTag())
                                          .replace(QLatin1Char(' '), QLatin1Char('-'))
                                          .remove(QLatin1Char(',')) +
                                      QLatin1Char('.') + formatName);
        const QString tracksPart = tracksPathFor(part);
        rig.begin(settings, part);
        // The relay's signals are delivered by this thread's event loop, which has not run since
        // begin, so began cannot have arrived before this wait.
        QVERIFY(rig.began->wait(10000));
        // Both sides must have reported a source before the four seconds below are counted,
        // otherwise the middle of the file could lack one of the tones.
        QVERIFY(rig.waitSource(QStringLiteral("Источник: ")) >= 0);
        QVERIFY(rig.waitSource(QStringLiteral("Микрофон: ")) >= 0);
        // Live like the call's own file.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(tracksPart).size() > 0, 10000);
        // Long enough for the mix to pass the three-second check below and for its middle second
        // to lie clear of the start and the stop.
        QTest::qWait(4000);
        rig.stop();
        QVERIFY(rig.waitCompleted());
        QCOMPARE(rig.completedError(), QString());
        const QString tracks = tracksPathFor(rig.completedPath());
        // The tracks file has to follow the call's file to its final name, and nothing may be left
        // under the part name.
        QCOMPARE(tracks, tracksPathFor(finalName(part)));
        QVERIFY(QFileInfo::exists(tracks));
        QVERIFY(!QFileInfo::exists(tracksPart));
        for (int i = 0; i < rig.sources->count(); ++i)
            QVERIFY2(rig.sourceDetails(i).value(QStringLiteral("event")).toString() !=
                         QLatin1String("tracks"),
                     qPrintable(rig.sourceTexts().at(i)));

        QString error;
        const QList<float> mix = decodeAudio(rig.completedPath(), {}, &error);
        QVERIFY2(mix.size() > 3 * kEngineRate, qPrintable(error));
        const QList<float> left = decodeChannel(tracks, 0, &error);
        QVERIFY2(!left.isEmpty(), qPrintable(error));
        const QList<float> right = decodeChannel(tracks, 1, &error);
        // With equal lengths, give or take a frame, one index means the same moment in the mix and
        // in both channels, which bestLag relies on.
        QVERIFY2(qAbs(left.size() - mix.size()) <= 1,
                 qPrintable(QStringLiteral("%1 vs %2").arg(left.size()).arg(mix.size())));

        const qsizetype middle = mix.size() / 2 - kEngineRate / 2;
        // The microphone's tone is expected in channel 0 and the call's tone in channel 1. Swapped
        // channels would fail the level checks below.
        const double voicePlayed = strongest(left, kVoiceHz, middle, middle + kEngineRate);
        const double callPlayed = strongest(right, kCallHz, middle, middle + kEngineRate);
        const ToneWindows voice = toneWindows(left, kVoiceHz, kCallHz, 0.15);
        const ToneWindows call = toneWindows(right, kCallHz, kVoiceHz, 0.15);
        const QString levels = QStringLiteral("as played %1 %2, left %3 windows %4/%5, right %6 "
                                              "windows %7/%8")
                                   .arg(voicePlayed)
                                   .arg(callPlayed)
                                   .arg(voice.windows)
                                   .arg(voice.present)
                                   .arg(voice.other)
                                   .arg(call.windows)
                                   .arg(call.present)
                                   .arg(call.other);
        // At the level played: the compressor and the limiter only shape the mix.
        QVERIFY2(voicePlayed > 0.22 && voicePlayed < 0.38, qPrintable(levels));
        QVERIFY2(callPlayed > 0.22 && callPlayed < 0.38, qPrintable(levels));
        // Each side alone in its channel.
        QVERIFY2(voice.windows >= 25 && call.windows >= 25, qPrintable(levels));
        // With the own tone at 0.3, the other side's tone has to stay below 0.015 in this channel.
        QVERIFY2(voice.other < kApart * voice.present && call.other < kApart * call.present,
                 qPrintable(levels));

        if (maximumResidual > 0) {
            const Lag lag = bestLag(mix, left, right);
            const QString found =
                QStringLiteral("lag %1 frames, residual %2").arg(lag.frames).arg(lag.residual);
            // The lag is checked before the residual: a good match that is more than 1 ms away
            // still means that the tracks and the mix do not line up.
            QVERIFY2(qAbs(lag.frames) <= kFramesPerMs, qPrintable(found));
            QVERIFY2(lag.residual < maximumResidual, qPrintable(found));
        }
    }

    // A tone changes at each marker: the marker's place is where the file
    // changes, and the export carries the markers as chapters.
    void markersFollowTheFile()
    {
        // This tone would sound through the whole recording along with the four below. Test
        // functions run in the order of their declaration, so sidesApart has had its use of it.
        stopPlayer(callTone);
        // Four tones give three changes: marker i, counted from 1, belongs to the moment when tone
        // i-1 falls silent and tone i is heard.
        const QList<double> tones{523, 659, 784, 988};
        std::vector<std::unique_ptr<QProcess>> players;
        QStringList inputs;
        // All the players run from the start and only their muting changes later. Starting a
        // process at each marker would add its start-up time to the offset that is measured.
        for (qsizetype i = 0; i < tones.size(); ++i) {
            ToneSpec tone;
            tone.frequency = tones.at(i);
            tone.amplitude = kPlayed;
            tone.seconds = 120;
            tone.applicationName = QStringLiteral("Тон %1").arg(i);
            players.push_back(server.playTone(tone));
            // The stream's index on the server is needed for muting, and constFirst below must not
            // be called on an empty list.
            QTRY_VERIFY_WITH_TIMEOUT(!server.sinkInputsOf(tone.applicationName).isEmpty(), 10000);
            inputs << server.sinkInputsOf(tone.applicationName).constFirst();
            if (i > 0)
                QVERIFY(
                    server.cli({QStringLiteral("set-sink-input-mute %1 1").arg(inputs.last())}));
        }

        Settings settings;
        settings.format = AudioFormat::Opus;
        settings.compressionEnabled = false;
        settings.microphoneEnabled = false;
        WorkerRig rig;
        const QString part = partFile(QStringLiteral("marks"));
        rig.begin(settings, part);
        QVERIFY(rig.began->wait(10000));
        QVERIFY(rig.waitSource(QStringLiteral("Источник: ")) >= 0);
        QTest::qWait(1500);
        // The empty text leads to a default chapter title. The second one holds characters that
        // are special in ffmpeg's metadata files and has to come back unchanged.
        const QStringList texts{QString(), QStringLiteral("Итог = план; #2"),
                                QStringLiteral("Вопросы")};
        for (qsizetype i = 1; i < tones.size(); ++i) {
            // Both mute changes go in one call and the marker is requested directly after it,
            // which keeps the marker close to the audible change.
            QVERIFY(server.cli({QStringLiteral("set-sink-input-mute %1 1").arg(inputs.at(i - 1)),
                                QStringLiteral("set-sink-input-mute %1 0").arg(inputs.at(i))}));
            rig.mark(texts.at(i - 1));
            QTest::qWait(1500);
        }
        rig.stop();
        QVERIFY(rig.waitCompleted());
        for (std::unique_ptr<QProcess>& player : players)
            stopPlayer(player);
        QCOMPARE(rig.completedError(), QString());
        // The loop below reads one mark for each tone after the first, so the number is settled
        // here.
        QCOMPARE(rig.marks->count(), 3);

        QString error;
        const QList<float> mix = decodeAudio(rig.completedPath(), {}, &error);
        QVERIFY2(!mix.isEmpty(), qPrintable(error));
        QList<Marker> markers;
        for (qsizetype i = 1; i < tones.size(); ++i) {
            const QList<QVariant> mark = rig.marks->value(int(i - 1));
            Marker marker;
            marker.id = i;
            marker.positionMs = mark.value(0).toLongLong();
            marker.text = mark.value(1).toString();
            QCOMPARE(marker.text, texts.at(i - 1));
            markers << marker;
            const qsizetype at = marker.positionMs * kFramesPerMs;
            // Measured from 100 ms to 1 s after the marker: past the change itself and before the
            // next one, which comes after about 1.5 s.
            const double settled =
                strongest(mix, tones.at(i), at + 100 * kFramesPerMs, at + 1000 * kFramesPerMs);
            QVERIFY2(settled > 0.1, qPrintable(QString::number(settled)));
            // Looks on both sides of the marker, so a tone that starts too early is found as well
            // as a late one.
            const qsizetype onset = toneOnset(mix, tones.at(i), at - 500 * kFramesPerMs,
                                              at + 500 * kFramesPerMs, settled);
            QVERIFY2(onset >= 0, qPrintable(QString::number(marker.positionMs)));
            // Positive when the tone is heard after its marker. A marker at 1500 ms with the tone
            // at 1530 ms gives 30 and passes.
            const qint64 offsetMs = onset / kFramesPerMs - marker.positionMs;
            QVERIFY2(qAbs(offsetMs) <= 50,
                     qPrintable(QStringLiteral("marker %1 at %2 ms, tone at %3 ms")
                                    .arg(i)
                                    .arg(marker.positionMs)
                                    .arg(onset / kFramesPerMs)));
        }

        Recording recording;
        recording.id = QStringLiteral("marks");
        recording.title = QStringLiteral("Созвон с отметками");
        recording.path = rig.completedPath();
        recording.format = QStringLiteral("opus");
        recording.status = RecordingStatus::Ready;
        recording.started = QDateTime::currentDateTimeUtc();
        recording.durationMs = rig.completedDuration();
        ExportOptions options;
        options.chapters = markers;
        for (const AudioFormat format : {AudioFormat::Opus, AudioFormat::Mp3}) {
            const QString target =
                QDir(testRoot()).filePath(QStringLiteral("chapters.") + formatToText(format));
            ExportJob job;
            // Created before start, because the job may finish within that call. The wait below
            // would miss such a signal, hence the look at the count first.
            QSignalSpy finished(&job, &ExportJob::finished);
            job.start(recording, target, format, options);
            QVERIFY(finished.count() > 0 || finished.wait(60000));
            QVERIFY2(finished.value(0).value(0).toBool(),
                     qPrintable(finished.value(0).value(1).toString()));
            const QJsonArray chapters = chaptersOf(target, error);
            QVERIFY2(chapters.size() == 3, qPrintable(target + QLatin1Char(' ') + error));
            for (qsizetype i = 0; i < chapters.size(); ++i) {
                const QJsonObject chapter = chapters.at(i).toObject();
                // ffprobe prints the time as text in seconds, so "1.512000" stands for a marker at
                // 1512 ms.
                const double start =
                    chapter.value(QStringLiteral("start_time")).toString().toDouble();
                QVERIFY2(std::fabs(start * 1000 - double(markers.at(i).positionMs)) <= 1,
                         qPrintable(QStringLiteral("%1: %2 for %3")
                                        .arg(target)
                                        .arg(start)
                                        .arg(markers.at(i).positionMs)));
                const QString title = chapter.value(QStringLiteral("tags"))
                                          .toObject()
                                          .value(QStringLiteral("title"))
                                          .toString();
                // Only the first marker has no text, so the number in the default title can be
                // written out here.
                QCOMPARE(title, markers.at(i).text.isEmpty() ? QStringLiteral("Отметка 1")
                                                             : markers.at(i).text);
            }
            const QList<float> exported = decodeAudio(target, {}, &error);
            // Chapters must not cost any sound. A tenth of a second is left for what the encoders
            // add or cut at the ends.
            QVERIFY2(qAbs(exported.size() - mix.size()) < kEngineRate / 10,
                     qPrintable(QStringLiteral("%1 vs %2").arg(exported.size()).arg(mix.size())));
        }
    }
};

// Runs with a QCoreApplication, so no display is needed. The include below brings in the
// meta-object code of the Q_OBJECT class defined in this source file.
QTEST_GUILESS_MAIN(TracksAndMarkersTest)

#include "tst_tracksandmarkers.moc"
