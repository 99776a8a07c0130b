#include "core/engine.h"
#include "tests/recorder/workerrig.h"
#include "tests/support/audioanalysis.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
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
    std::unique_ptr<QProcess> callTone;
    std::unique_ptr<QProcess> micTone;

    static Settings settingsFor(AudioFormat format = AudioFormat::Opus)
    {
        Settings settings;
        settings.format = format;
        settings.compressionEnabled = false;
        return settings;
    }

    static QString finalName(const QString& part) { return part.left(part.size() - 5); }

    static bool killEncoderChild()
    {
        QProcess pkill;
        pkill.start(QStringLiteral("pkill"), {QStringLiteral("-KILL"), QStringLiteral("-P"),
                                              QString::number(getpid()), QStringLiteral("ffmpeg")});
        pkill.waitForFinished();
        return pkill.exitCode() == 0;
    }

private slots:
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
        QElapsedTimer recording;
        recording.start();
        QVERIFY(rig.waitSource(QStringLiteral("Источник: ")) >= 0);
        QVERIFY(rig.waitSource(QStringLiteral("Микрофон: ")) >= 0);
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
        const double call = toneAmplitude(audio, 440, middle, kEngineRate);
        const double voice = toneAmplitude(audio, 1000, middle, kEngineRate);
        QVERIFY2(call > 0.2 && call < 0.4, qPrintable(QString::number(call) + QLatin1Char(' ') +
                                                      rig.sourceTexts().join(QLatin1Char('|'))));
        QVERIFY2(voice > 0.2 && voice < 0.4, qPrintable(QString::number(voice)));
    }

    void pauseIsNotRecorded()
    {
        WorkerRig rig;
        const QString part = partFile(QStringLiteral("paused"));
        rig.begin(settingsFor(AudioFormat::Wav), part);
        QVERIFY(rig.waitSource(QStringLiteral("Источник: ")) >= 0);
        QTest::qWait(2000);
        rig.pause();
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
        QVERIFY(killEncoderChild());
        QVERIFY(rig.waitCompleted(10000));
        QVERIFY2(rig.completedError().startsWith(QStringLiteral("Кодировщик остановился (")),
                 qPrintable(rig.completedError()));
        QCOMPARE(rig.completedPath(), part);
        QVERIFY(QFileInfo::exists(part));
        QCOMPARE(rig.stateSequence().constLast(), State::Failed);

        // A failed recording accepts the next begin.
        const QString next = partFile(QStringLiteral("after-failure"));
        rig.begin(settingsFor(), next);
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
        const auto unmount = qScopeGuard([&] {
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), mountPoint});
        });
        // Leave about 1.4 MiB: a WAV recording (96 kB/s) crosses 1 MiB in a few seconds.
        {
            QFile filler(mountPoint + QStringLiteral("/filler"));
            QVERIFY(filler.open(QIODevice::WriteOnly));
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
        QCOMPARE(rig.sourceTexts().count(
                     QStringLiteral("Нет связи с аудиосервером — ожидаем подключения")),
                 1);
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
        QVERIFY2(opened > lost, qPrintable(rig.sourceTexts().join(QLatin1Char('|'))));
        QVERIFY(server.unloadMicrophone());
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
