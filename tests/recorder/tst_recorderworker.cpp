/*
 * Runs a recorder through a WorkerRig and checks what it reports and what it leaves on disk.
 * initTestCase starts one sound server and two long tones that the tests share, so the tests
 * depend on it and on the tones still playing. Each test then makes its own rig, calls begin with
 * a part file, and waits for source messages, states or completion before it asserts. A recording
 * that ends well is reported under its final name, while one that fails is reported under its part
 * name. Where the content matters, the result is decoded and its tones, length or peaks are
 * measured.
 */
#include "core/engine.h"
#include "media/peaksfile.h"
#include "media/waveformdecoder.h"
#include "tests/recorder/workerrig.h"
#include "tests/support/audioanalysis.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStorageInfo>

#include <unistd.h>

using namespace tb;
using namespace tb::test;

// One recording from begin to completed on a real recorder thread, with a
// private sound server, its virtual microphone and the real ffmpeg.
class RecorderWorkerTest : public QObject
{
    Q_OBJECT

    SoundServer server;
    // Both players are owned here and declared after the server, so they are destroyed before it.
    // Destroying a running QProcess kills its program, and assigning a new player to the pointer
    // does the same to the old one.
    std::unique_ptr<QProcess> callTone;
    std::unique_ptr<QProcess> micTone;

    // Compression is off for all the recordings made here, so a decoded level can be compared with
    // the amplitude that was played.
    static Settings settingsFor(AudioFormat format = AudioFormat::Opus)
    {
        Settings settings;
        settings.format = format;
        settings.compressionEnabled = false;
        return settings;
    }

    // Drops the last five characters, the length of ".part": "full.wav.part" becomes "full.wav".
    // The argument must end in that suffix, as nothing here checks it.
    static QString finalName(const QString& part) { return part.left(part.size() - 5); }

    // The -P option limits the match to direct children of this test process, so an ffmpeg started
    // by another program is left alone. pkill exits with 0 only if it matched a process, so a
    // false result also tells that no encoder was running.
    static bool killEncoderChild()
    {
        QProcess pkill;
        pkill.start(QStringLiteral("pkill"), {QStringLiteral("-KILL"), QStringLiteral("-P"),
                                              QString::number(getpid()), QStringLiteral("ffmpeg")});
        pkill.waitForFinished();
        return pkill.exitCode() == 0;
    }

private slots:
    // The two sides get different frequencies, 440 Hz for the call and 1000 Hz for the microphone,
    // so that each can be found in the mixed result. Both play for 600 seconds and have to outlast
    // the tests that listen for them.
    void initTestCase()
    {
        QString error;
        QVERIFY2(server.start(QDir(testRoot()).filePath(QStringLiteral("pulse")), error),
                 qPrintable(error));
        ToneSpec call;
        call.frequency = 440;
        call.amplitude = 0.3;
        call.seconds = 600;
        callTone = server.playTone(call);
        ToneSpec mic;
        mic.sink = QLatin1String(SoundServer::kMicFeed);
        mic.frequency = 1000;
        mic.amplitude = 0.3;
        mic.seconds = 600;
        mic.applicationName = QStringLiteral("Голос");
        mic.binary = QStringLiteral("voice");
        micTone = server.playTone(mic);
    }

    void recordsBothSides()
    {
        WorkerRig rig;
        const QString part = partFile(QStringLiteral("both"));
        rig.begin(settingsFor(), part);
        QVERIFY(rig.began->wait(10000));
        // The clock starts at the began signal, not at begin, so the time taken to start up is not
        // counted as recorded time.
        QElapsedTimer recording;
        recording.start();
        QVERIFY(rig.waitSource(QStringLiteral("Источник: ")) >= 0);
        QVERIFY(rig.waitSource(QStringLiteral("Микрофон: ")) >= 0);
        // Waits only for what is left of the five seconds: if the two source messages took 400 ms
        // to arrive, this waits 4600 ms. A fixed wait would add their delay to the duration
        // checked below.
        QTest::qWait(int(5000 - recording.elapsed()));
        rig.stop();
        QVERIFY(rig.waitCompleted());

        QCOMPARE(rig.completedError(), QString());
        QCOMPARE(rig.completedPath(), finalName(part));
        QVERIFY(QFileInfo::exists(finalName(part)));
        QVERIFY(!QFileInfo::exists(part));
        QVERIFY2(qAbs(rig.completedDuration() - 5000) <= 150,
                 qPrintable(QString::number(rig.completedDuration())));
        QCOMPARE(rig.stateSequence(),
                 (QList<State>{State::Starting, State::Recording, State::Finalizing, State::Idle}));
        QCOMPARE(rig.began->count(), 1);
        const QDateTime startedAt = rig.began->value(0).value(0).toDateTime();
        QCOMPARE(startedAt.timeSpec(), Qt::UTC);

        // waitSource returns the index of the matching message, and sourceDetails takes that
        // index. The first source has an empty "from" because nothing was recorded before it.
        const QJsonObject first = rig.sourceDetails(rig.waitSource(QStringLiteral("Источник: ")));
        QCOMPARE(first.value(QStringLiteral("from")).toString(), QString());
        QCOMPARE(first.value(QStringLiteral("to")).toString(),
                 QLatin1String(SoundServer::kSpeakers));
        QCOMPARE(first.value(QStringLiteral("fallback")).toBool(), false);

        const QList<float> audio = decodeAudio(finalName(part));
        QVERIFY2(qAbs(audio.size() - 5 * kEngineRate) < kEngineRate / 10,
                 qPrintable(QString::number(audio.size())));
        // Middle second: both tones at the level they were played.
        const qsizetype middle = audio.size() / 2 - 24000;
        // At 48000 samples a second, five seconds give 240000 samples, so the window runs from
        // 96000 to 144000. Measuring there keeps the start and end of the recording out of the
        // level. The limits of 0.2 and 0.4 lie around the 0.3 that was played.
        const double call = toneAmplitude(audio, 440, middle, kEngineRate);
        const double voice = toneAmplitude(audio, 1000, middle, kEngineRate);
        QVERIFY2(call > 0.2 && call < 0.4, qPrintable(QString::number(call) + QLatin1Char(' ') +
                                                      rig.sourceTexts().join(QLatin1Char('|'))));
        QVERIFY2(voice > 0.2 && voice < 0.4, qPrintable(QString::number(voice)));
    }

    void peaksFollowTheRecording_data()
    {
        QTest::addColumn<AudioFormat>("format");
        // The lossless file must match to 16-bit rounding; the lossy one may
        // move a peak's level a little.
        QTest::addColumn<double>("tolerance");
        // One 16-bit step is about 0.00003 of full scale, so 0.001 leaves room for rounding but
        // not for a misplaced peak.
        QTest::newRow("wav") << AudioFormat::Wav << 1e-3;
        QTest::newRow("opus") << AudioFormat::Opus << 0.1;
    }

    void peaksFollowTheRecording()
    {
        QFETCH(AudioFormat, format);
        QFETCH(double, tolerance);
        WorkerRig rig;
        const QString part =
            partFile(QStringLiteral("peaks-") + QString::fromLatin1(QTest::currentDataTag()));
        rig.begin(settingsFor(format), part);
        QVERIFY(rig.waitSource(QStringLiteral("Источник: ")) >= 0);
        QVERIFY(rig.waitSource(QStringLiteral("Микрофон: ")) >= 0);

        // What a crash would leave now: the part's peaks as flushed so far,
        // a second of both tones at least.
        const QString partPeaks = PeaksFile::pathFor(part);
        QList<float> live;
        QString error;
        // Retried because the file is still being written and an early read may fail or hold too
        // little. A single tone reaches only 0.3, so a peak above 0.4 shows that both sides are
        // already mixed into the stored peaks.
        QTRY_VERIFY_WITH_TIMEOUT(
            PeaksFile::read(partPeaks, live, WaveformDecoder::kMaxPeaks, error) &&
                *std::max_element(live.cbegin(), live.cend()) > 0.4f && live.size() > 150,
            10000);
        QTest::qWait(1000);
        rig.stop();
        QVERIFY(rig.waitCompleted());
        QCOMPARE(rig.completedError(), QString());

        const QString final = finalName(part);
        QVERIFY(!QFileInfo::exists(partPeaks));
        // After a good end the peaks must have moved along with the audio: none are left beside
        // the part, and the lookup for the final file finds those stored under its own name.
        QCOMPARE(PeaksFile::sidecarFor(final), PeaksFile::pathFor(final));
        QList<float> stored;
        QVERIFY2(
            PeaksFile::read(PeaksFile::pathFor(final), stored, WaveformDecoder::kMaxPeaks, error),
            qPrintable(error));

        // ffmpeg's picture of the same audio: a copy with no peaks beside it.
        const QString copy = final + QStringLiteral("-copy");
        // QFile::copy refuses to overwrite, so a copy left by an earlier run would make the next
        // step fail.
        QFile::remove(copy);
        QVERIFY(QFile::copy(final, copy));
        WaveformDecoder decoder;
        QSignalSpy done(&decoder, &WaveformDecoder::finished);
        decoder.decode(copy);
        QVERIFY(done.wait(30000));
        // The finished signal carries the peaks as argument 1 and the success flag as argument 2.
        // The flag is checked first, so the peaks of a failed decode are not used as the
        // reference.
        QVERIFY(done.at(0).at(2).toBool());
        const QList<float> reference = done.at(0).at(1).value<QList<float>>();
        QVERIFY2(qAbs(stored.size() - reference.size()) <= 1,
                 qPrintable(QStringLiteral("%1 %2").arg(stored.size()).arg(reference.size())));
        // Each peak lies within the decoder's peaks of its own bucket and
        // its neighbours.
        const qsizetype common = std::min(stored.size(), reference.size());
        // The range end is exclusive: bucket 5 is compared with reference buckets 4, 5 and 6, and
        // bucket 0 with 0 and 1. Clamping at both ends keeps the iterators inside the list, and
        // since i stays below the reference size the range is not empty.
        for (qsizetype i = 0; i < common; ++i) {
            const auto from = reference.cbegin() + std::max<qsizetype>(i - 1, 0);
            const auto to = reference.cbegin() + std::min(i + 2, reference.size());
            const float low = *std::min_element(from, to);
            const float high = *std::max_element(from, to);
            QVERIFY2(stored.at(i) >= low - tolerance && stored.at(i) <= high + tolerance,
                     qPrintable(QStringLiteral("%1: %2 against %3..%4")
                                    .arg(i)
                                    .arg(double(stored.at(i)))
                                    .arg(double(low))
                                    .arg(double(high))));
        }
        QFile::remove(copy);
    }

    // Two stretches of 2000 ms lie around a pause of 3000 ms, so the duration should be near 4000
    // ms. Had the pause been recorded, it would come out near 7000 ms.
    void pauseIsNotRecorded()
    {
        WorkerRig rig;
        const QString part = partFile(QStringLiteral("paused"));
        rig.begin(settingsFor(AudioFormat::Wav), part);
        QVERIFY(rig.waitSource(QStringLiteral("Источник: ")) >= 0);
        QTest::qWait(2000);
        rig.pause();
        // The worker handles requests on its own thread, so the state is awaited before the pause
        // is timed. The later waits count states instead, because the list keeps the earlier
        // Recording and Paused entries.
        QTRY_VERIFY(rig.stateSequence().contains(State::Paused));
        QTest::qWait(3000);
        rig.resume();
        QTRY_COMPARE(rig.stateSequence().count(State::Recording), 2);
        QTest::qWait(2000);
        rig.pause();
        QTRY_COMPARE(rig.stateSequence().count(State::Paused), 2);
        // Stopping while paused renders nothing more.
        rig.stop();
        QVERIFY(rig.waitCompleted());
        QCOMPARE(rig.completedError(), QString());
        QCOMPARE(rig.completedPath(), finalName(part));
        const qint64 duration = rig.completedDuration();
        QVERIFY2(qAbs(duration - 4000) <= 200, qPrintable(QString::number(duration)));
        const QList<float> audio = decodeAudio(finalName(part));
        // Dividing by 48 turns samples at 48 kHz into milliseconds: 192000 samples are 4000 ms.
        // This ties the reported duration to what is really in the file.
        QVERIFY2(qAbs(audio.size() / 48 - duration) <= 30,
                 qPrintable(QString::number(audio.size())));
        // The progress at a pause is the duration recorded so far.
        QVERIFY(rig.progress->count() >= 2);
    }

    void queuedCallsAreOrdered()
    {
        WorkerRig rig;
        const QString part = partFile(QStringLiteral("queued"));
        // stop right behind begin: begin runs to Recording before stop is handled.
        rig.begin(settingsFor(), part);
        // A second begin during a recording must be dropped without a trace: no file of its own,
        // no second began signal, no second completion.
        rig.begin(settingsFor(), partFile(QStringLiteral("ignored")));
        rig.stop();
        QVERIFY(rig.waitCompleted());
        QCOMPARE(rig.completed->count(), 1);
        QCOMPARE(rig.completedError(), QString());
        QCOMPARE(rig.completedPath(), finalName(part));
        QCOMPARE(rig.began->count(), 1);
        QVERIFY(!QFileInfo::exists(partFile(QStringLiteral("ignored"))));
        // Pause, resume and stop when idle do nothing.
        const qsizetype states = rig.states->count();
        rig.pause();
        rig.resume();
        rig.stop();
        // Passes an empty call through the worker's thread behind the three requests, then
        // delivers the signals sent back to this one. Without both steps the count could be
        // compared before an unwanted state had arrived.
        rig.onThread([] {});
        QCoreApplication::processEvents();
        QCOMPARE(rig.states->count(), states);
    }

    void encoderDeathEndsTheRecording()
    {
        WorkerRig rig;
        const QString part = partFile(QStringLiteral("killed"));
        rig.begin(settingsFor(), part);
        QVERIFY(rig.waitSource(QStringLiteral("Источник: ")) >= 0);
        QTest::qWait(1500);
        // The kill must find an encoder, otherwise the wait below would run out for the wrong
        // reason.
        QVERIFY(killEncoderChild());
        QVERIFY(rig.waitCompleted(10000));
        QVERIFY2(rig.completedError().startsWith(QStringLiteral("Кодировщик остановился (")),
                 qPrintable(rig.completedError()));
        // The path stays that of the part, as the file was not completed and so does not get its
        // final name.
        QCOMPARE(rig.completedPath(), part);
        QVERIFY(QFileInfo::exists(part));
        QCOMPARE(rig.stateSequence().constLast(), State::Failed);
        // The part's peaks stay beside it for the file recovered from it.
        QCOMPARE(PeaksFile::sidecarFor(finalName(part)), PeaksFile::pathFor(part));
        QList<float> peaks;
        QString error;
        QVERIFY(
            PeaksFile::read(PeaksFile::pathFor(part), peaks, WaveformDecoder::kMaxPeaks, error));
        QVERIFY2(peaks.size() > 100, qPrintable(QString::number(peaks.size())));

        // A failed recording accepts the next begin.
        const QString next = partFile(QStringLiteral("after-failure"));
        rig.begin(settingsFor(), next);
        // The same rig is used again, so its spies still hold the first recording. Counts
        // therefore go to 2, and the second completion is entry 1, with its error text as argument
        // 2.
        QTRY_COMPARE(rig.began->count(), 2);
        QTest::qWait(500);
        rig.stop();
        QTRY_COMPARE(rig.completed->count(), 2);
        QCOMPARE(rig.completed->value(1).value(2).toString(), QString());
        QVERIFY(QFileInfo::exists(finalName(next)));
    }

    void blockedThreadEndsTheRecording()
    {
        WorkerRig rig;
        const QString part = partFile(QStringLiteral("lagging"));
        rig.begin(settingsFor(), part);
        QVERIFY(rig.waitSource(QStringLiteral("Источник: ")) >= 0);
        // Sleeping on the worker's thread for 4500 ms stops it from handling audio for longer than
        // the 4 seconds named in the expected error.
        rig.onThread([] { QThread::msleep(4500); });
        QVERIFY(rig.waitCompleted(10000));
        QCOMPARE(rig.completedError(),
                 QStringLiteral("Обработка звука отстала более чем на 4 секунды"));
        QCOMPARE(rig.completedPath(), part);
        QVERIFY(QFileInfo::exists(part));
    }

    void fullDiskEndsTheRecording()
    {
        const QString mountPoint = QDir(testRoot()).filePath(QStringLiteral("small-disk"));
        QDir().mkpath(mountPoint);
        QProcess mount;
        mount.start(QStringLiteral("mount"),
                    {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                     QStringLiteral("size=4m"), QStringLiteral("tmpfs"), mountPoint});
        mount.waitForFinished();
        if (mount.exitCode() != 0)
            QSKIP("cannot mount a small tmpfs here");
        // Created only after the mount succeeded, so a skipped test unmounts nothing. It is
        // declared before the rig and so runs after the rig is destroyed, and -l detaches the
        // mount even if something still uses it.
        const auto unmount = qScopeGuard([&] {
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), mountPoint});
        });
        // Leave about 1.4 MiB: a WAV recording (96 kB/s) crosses 1 MiB in a few seconds.
        {
            QFile filler(mountPoint + QStringLiteral("/filler"));
            QVERIFY(filler.open(QIODevice::WriteOnly));
            // 1400 KiB is 1433600 bytes, which is 385024 above 1 MiB. At 96000 bytes a second the
            // recording crosses that limit after about four seconds.
            const qint64 keep = 1400 * 1024;
            const qint64 free = QStorageInfo(mountPoint).bytesAvailable();
            filler.write(QByteArray(free - keep, '\0'));
        }
        WorkerRig rig;
        const QString part = mountPoint + QStringLiteral("/full.wav.part");
        rig.begin(settingsFor(AudioFormat::Wav), part);
        QVERIFY(rig.waitCompleted(30000));
        QCOMPARE(rig.completedError(), QStringLiteral("На диске закончилось свободное место"));
        QCOMPARE(rig.completedPath(), part);
        QVERIFY(QFileInfo::exists(part));
        // Ended within about a second of crossing the limit, not at the very end.
        QVERIFY(QStorageInfo(mountPoint).bytesAvailable() > 512 * 1024);
    }

    void serverRestartIsSurvived()
    {
        WorkerRig rig;
        const QString part = partFile(QStringLiteral("restart"));
        rig.begin(settingsFor(), part);
        const int first = rig.waitSource(QStringLiteral("Источник: "));
        QVERIFY(first >= 0);
        QTest::qWait(1000);
        QVERIFY(server.kill());
        // The search starts from the index of the earlier message, and the later waits pass on the
        // index they found. This proves the order of events, as an old message of the same text
        // cannot satisfy a later step.
        const int lost = rig.waitSource(
            QStringLiteral("Нет связи с аудиосервером — ожидаем подключения"), first);
        QVERIFY2(lost >= 0, qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
        // Down for a few refreshes, as when a desktop's sound server restarts.
        QTest::qWait(3000);
        QString error;
        QVERIFY2(server.restart(error), qPrintable(error));
        ToneSpec call;
        call.frequency = 440;
        call.amplitude = 0.3;
        call.seconds = 600;
        callTone = server.playTone(call);
        QVERIFY2(rig.waitSource(QStringLiteral("Источник: "), lost, 15000) >= 0,
                 qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
        // The server was away for three seconds, yet the loss must be announced once and not again
        // at each attempt to reconnect.
        QCOMPARE(rig.sourceTexts().count(
                     QStringLiteral("Нет связи с аудиосервером — ожидаем подключения")),
                 1);
        // The earlier tones were clients of the killed server, so both have to be played again
        // before the end of the recording can contain them.
        ToneSpec mic;
        mic.sink = QLatin1String(SoundServer::kMicFeed);
        mic.frequency = 1000;
        mic.amplitude = 0.3;
        mic.seconds = 600;
        micTone = server.playTone(mic);
        // A freshly started server may stall new captures for up to 2 s.
        QTest::qWait(5000);

        // The microphone is still followed: unplugged and plugged back.
        const int opened =
            int(rig.sourceTexts().lastIndexOf(QRegularExpression(QStringLiteral("^Микрофон: .*"))));
        // The pattern ends in ".*" because a string list matches the expression against whole
        // entries. An index after the loss shows that the microphone was opened again, and a
        // missing entry gives -1 and fails here.
        QVERIFY2(opened > lost, qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
        QVERIFY(server.unloadMicrophone());
        // The space instead of a colon after the word tells the message about a lost microphone
        // from the one that names an opened microphone.
        const int gone = rig.waitSource(QStringLiteral("Микрофон "), opened + 1);
        QVERIFY2(gone > opened, qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
        QVERIFY(server.loadMicrophone());
        QVERIFY2(rig.waitSource(QStringLiteral("Микрофон: "), gone + 1) > gone,
                 qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
        QTest::qWait(3000);
        rig.stop();
        QVERIFY(rig.waitCompleted());
        QCOMPARE(rig.completedError(), QString());
        QVERIFY(QFileInfo::exists(finalName(part)));
        // Both sides are heard again once the server is back.
        const QList<float> audio = decodeAudio(finalName(part));
        // 24000 samples are the last half second, recorded after the server and then the
        // microphone had come back.
        const qsizetype tail = audio.size() - 24000;
        QVERIFY2(toneAmplitude(audio, 440, tail, 24000) > 0.2,
                 qPrintable(QString::number(toneAmplitude(audio, 440, tail, 24000))));
        const double voice = toneAmplitude(audio, 1000, tail, 24000);
        QVERIFY2(voice > 0.2, qPrintable(QString::number(voice) + QLatin1Char(' ') +
                                         rig.sourceTexts().join(QLatin1Char('|'))));
    }
};

QTEST_GUILESS_MAIN(RecorderWorkerTest)
#include "tst_recorderworker.moc"
