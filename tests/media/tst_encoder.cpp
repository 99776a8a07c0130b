/*
 * Runs the Encoder against a real ffmpeg and against small shell scripts put in its place through
 * an environment variable. Samples go in through start, write and finish, and the result is judged
 * by decoding the file or by reading what the script recorded. The failure tests tell two routes
 * apart: a child that ends unasked is reported by the failed signal, while errors of start, write
 * and finish come back through the return value and the error text. Much of this needs a running
 * event loop, which the tests provide by waiting on a signal spy or processing events.
 */
#include "core/engine.h"
#include "media/encoder.h"
#include "tests/support/audioanalysis.h"
#include "tests/support/mediafiles.h"
#include "tests/support/testpaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTimeZone>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <cmath>
#include <signal.h>

using namespace tb;

namespace {

constexpr double kToneA = 440.0;
constexpr double kToneB = 1000.0;
// The two levels add up to 0.6 at most, well below full scale, so the mix doesn't clip.
constexpr double kLevelA = 0.4;
constexpr double kLevelB = 0.2;
constexpr int kSeconds = 10;
// 20 ms of audio at 48000 samples a second.
constexpr int kTickFrames = 960;
// The encoder lets ten seconds of samples wait for the child.
constexpr qint64 kLimitBytes = 10 * kEngineRate * qint64(sizeof(float));

// Tone A throughout, tone B only in the second half: a reordered or dropped
// stretch of samples shows up as a level in the wrong half.
QList<float> twoTone(qint64 first, qsizetype count)
{
    // The time comes from the absolute sample number, not from the start of the block, so blocks
    // made one after another join without a jump in phase.
    QList<float> block(count);
    for (qsizetype i = 0; i < count; ++i) {
        const double t = double(first + i) / kEngineRate;
        double value = kLevelA * std::sin(2.0 * M_PI * kToneA * t);
        // With 10 seconds in total, tone B starts at sample 5 * 48000 = 240000, wherever the block
        // borders fall.
        if (first + i >= qint64(kSeconds / 2) * kEngineRate)
            value += kLevelB * std::sin(2.0 * M_PI * kToneB * t);
        block[i] = float(value);
    }
    return block;
}

} // namespace

// Each test has its own directory under the test root, and init resets it before each test and
// each data row.
class EncoderTest : public QObject
{
    Q_OBJECT

private:
    QString dir;

    // Installs a script as the ffmpeg that the encoder will start and returns its path, or an
    // empty string if it couldn't be written. The setting holds for the whole process until init
    // clears it.
    QString fakeFfmpeg(const QByteArray& body)
    {
        const QString path = dir + QStringLiteral("/fake-ffmpeg");
        if (!test::writeScript(path, body))
            return {};
        qputenv("TEMBREL_FFMPEG", path.toLocal8Bit());
        return path;
    }

    // Writes like the recorder does, letting the event loop drain the buffer
    // whenever the child falls behind.
    static bool feed(Encoder& encoder, const QList<float>& samples, QString& error)
    {
        QElapsedTimer clock;
        clock.start();
        while (!encoder.write(samples, error)) {
            if (error != QStringLiteral("Кодировщик не успевает сохранять аудио") ||
                clock.elapsed() > 20000)
                return false;
            // The waiting samples reach the child through the event loop, so retrying without this
            // would never make room.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

private slots:
    void init()
    {
        // The rows of one test share a directory name. It is emptied each time because ffmpeg runs
        // with -n and would refuse a file left by the previous row.
        dir = test::testRoot() + QStringLiteral("/") + QTest::currentTestFunction();
        QDir(dir).removeRecursively();
        QVERIFY(QDir().mkpath(dir));
        qunsetenv("TEMBREL_FFMPEG");
    }

    // The tolerance is relative to the wanted level. Opus and MP3 are lossy and get 12 percent,
    // WAV 0.5 percent.
    void encodesTwoTones_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<double>("tolerance");
        QTest::newRow("opus") << int(AudioFormat::Opus) << 0.12;
        QTest::newRow("mp3") << int(AudioFormat::Mp3) << 0.12;
        QTest::newRow("wav") << int(AudioFormat::Wav) << 0.005;
    }

    // Encodes ten seconds in 20 ms blocks, decodes the file and measures both tones in each half.
    void encodesTwoTones()
    {
        QFETCH(int, format);
        QFETCH(double, tolerance);
        const QString path = dir + QStringLiteral("/call.part");
        const QDateTime started(QDate(2024, 3, 1), QTime(12, 30, 5, 250), QTimeZone(3 * 3600));

        Encoder encoder;
        QSignalSpy failed(&encoder, &Encoder::failed);
        QString error;
        QVERIFY2(encoder.start(path, AudioFormat(format), started, error), qPrintable(error));
        // An empty block is accepted and must not disturb what follows.
        QVERIFY(encoder.write({}, error));
        for (qint64 frame = 0; frame < qint64(kSeconds) * kEngineRate; frame += kTickFrames)
            QVERIFY2(feed(encoder, twoTone(frame, kTickFrames), error), qPrintable(error));
        // A leftover text shows that a successful finish clears the error instead of leaving it
        // untouched.
        error = QStringLiteral("stale");
        QVERIFY2(encoder.finish(error), qPrintable(error));
        QCOMPARE(error, QString());
        QCOMPARE(failed.count(), 0);

        QList<float> decoded;
        decoded = test::decodeAudio(path, {}, &error);
        QVERIFY2(!decoded.isEmpty(), qPrintable(error));
        const qint64 expected = qint64(kSeconds) * kEngineRate;
        // The length may differ by 48000 / 20 = 2400 samples, or 50 ms.
        QVERIFY2(std::abs(decoded.size() - expected) <= kEngineRate / 20,
                 qPrintable(QStringLiteral("%1 frames").arg(decoded.size())));

        // The windows cover 0.5 to 4.5 s and 5.5 to 9.5 s. They keep half a second away from both
        // ends and from the moment tone B begins, and both tones complete whole cycles in four
        // seconds.
        const qsizetype window = 4 * kEngineRate;
        const qsizetype firstHalf = kEngineRate / 2;
        const qsizetype secondHalf = firstHalf + qsizetype(kSeconds / 2) * kEngineRate;
        const auto near = [tolerance](double measured, double wanted) {
            return std::abs(measured - wanted) <= wanted * tolerance;
        };
        const double a1 = test::toneAmplitude(decoded, kToneA, firstHalf, window);
        const double b1 = test::toneAmplitude(decoded, kToneB, firstHalf, window);
        const double a2 = test::toneAmplitude(decoded, kToneA, secondHalf, window);
        const double b2 = test::toneAmplitude(decoded, kToneB, secondHalf, window);
        const QByteArray levels =
            QStringLiteral("A %1/%2, B %3/%4").arg(a1).arg(a2).arg(b1).arg(b2).toUtf8();
        QVERIFY2(near(a1, kLevelA) && near(a2, kLevelA), levels.constData());
        // Tone B must be practically absent in the first half: below 0.2 * 0.05 = 0.01.
        QVERIFY2(near(b2, kLevelB) && b1 < kLevelB * 0.05, levels.constData());

        // The start was given as 12:30:05.250 at UTC+3, so the tag has to read 09:30:05.250Z. Ogg
        // keeps its tags with the stream, hence stream_tags.
        if (AudioFormat(format) == AudioFormat::Opus) {
            QProcess probe;
            probe.start(QStringLiteral("ffprobe"),
                        {QStringLiteral("-v"), QStringLiteral("error"),
                         QStringLiteral("-show_entries"), QStringLiteral("stream_tags"), path});
            QVERIFY(probe.waitForFinished(30000));
            QVERIFY(probe.readAllStandardOutput().contains(
                "TAG:creation_time=2024-03-01T09:30:05.250Z"));
        }
    }

    void commandLine_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("codec");
        QTest::newRow("opus") << int(AudioFormat::Opus)
                              << "-c:a libopus -b:a 64k -vbr on -application voip -f opus "
                                 "-page_duration 100000";
        QTest::newRow("mp3") << int(AudioFormat::Mp3) << "-c:a libmp3lame -b:a 128k -f mp3";
        QTest::newRow("wav") << int(AudioFormat::Wav) << "-c:a pcm_s16le -rf64 auto -f wav";
    }

    // Starts a script that saves its arguments and its input, then compares both exactly. A change
    // to the encoder's command line has to be repeated in the expected list here.
    void commandLine()
    {
        QFETCH(int, format);
        QFETCH(QString, codec);
        const QString arguments = dir + QStringLiteral("/arguments");
        const QString input = dir + QStringLiteral("/input");
        // Arguments are separated by NUL bytes, so the space in the output path can't split it.
        // After that cat takes over and copies the input until finish closes it.
        QVERIFY(!fakeFfmpeg(QStringLiteral("printf '%s\\0' \"$@\" > '%1'; exec cat > '%2'")
                                .arg(arguments, input)
                                .toUtf8())
                     .isEmpty());

        const QString path = dir + QStringLiteral("/with space.part");
        const QDateTime started(QDate(2024, 3, 1), QTime(12, 30, 5, 250), QTimeZone(3 * 3600));
        Encoder encoder;
        QString error;
        QVERIFY2(encoder.start(path, AudioFormat(format), started, error), qPrintable(error));
        const QList<float> samples = {0.5f, -0.25f, 1.0f};
        QVERIFY(encoder.write(samples, error));
        QVERIFY2(encoder.finish(error), qPrintable(error));

        // The fixed parts can be split at spaces; the time tag and the path are added whole,
        // because the path contains a space.
        const QStringList expected =
            QStringLiteral("-hide_banner -loglevel error -nostdin -n -f f32le -probesize 32 "
                           "-analyzeduration 1 -ar 48000 -ac 1 -i pipe:0 -metadata")
                .split(QLatin1Char(' ')) +
            QStringList{QStringLiteral("creation_time=2024-03-01T09:30:05.250Z")} +
            codec.split(QLatin1Char(' ')) +
            QStringList{QStringLiteral("-flush_packets"), QStringLiteral("1"), path};
        QCOMPARE(test::readArguments(arguments), expected);
        // A second check on the list itself: 18 fixed arguments, the time tag, 12 for the codec
        // and 3 at the end make 34.
        if (AudioFormat(format) == AudioFormat::Opus)
            QCOMPARE(expected.size(), 34);

        QFile written(input);
        QVERIFY(written.open(QIODevice::ReadOnly));
        // The samples have to arrive as their raw memory, four bytes each, so 12 bytes here with
        // no header. This matches f32le on a little-endian machine.
        QCOMPARE(written.readAll(), QByteArray(reinterpret_cast<const char*>(samples.constData()),
                                               samples.size() * 4));
    }

    // Checks that write returns at once with an error when the child doesn't take its input, and
    // that the limit is on what is waiting, not on the size of one block.
    void backPressureNeverBlocks()
    {
        // A child that never reads: a blocking write would hang here for good.
        QVERIFY(!fakeFfmpeg("exec sleep 60").isEmpty());
        Encoder encoder;
        QSignalSpy failed(&encoder, &Encoder::failed);
        QString error;
        QVERIFY2(encoder.start(dir + QStringLiteral("/x.part"), AudioFormat::Opus,
                               QDateTime::currentDateTimeUtc(), error),
                 qPrintable(error));
        // 1,920,000 bytes are 480,000 samples of four bytes, handed over in a single call.
        QVERIFY2(encoder.write(QList<float>(kLimitBytes / 4, 0.1f), error), qPrintable(error));
        // Exactly at the limit is still accepted ...
        QVERIFY2(encoder.write({0.2f}, error), qPrintable(error));
        // ... just past it is refused, and nothing of the block is queued.
        QVERIFY(!encoder.write(QList<float>(kTickFrames, 0.3f), error));
        QCOMPARE(error, QStringLiteral("Кодировщик не успевает сохранять аудио"));
        // The event loop hasn't run since the refusal and the child reads nothing, so there is
        // still no room, not even for one sample.
        QVERIFY(!encoder.write({0.4f}, error));
        QCOMPARE(error, QStringLiteral("Кодировщик не успевает сохранять аудио"));

        // Aborting must end the child, and an end that was asked for is not reported as a failure.
        encoder.abort();
        QVERIFY(test::childProcess(QStringLiteral("sleep")) == 0);
        QCOMPARE(failed.count(), 0);
    }

    // Starting succeeds although the path is taken, since ffmpeg itself makes the refusal later.
    // The error therefore arrives through the failed signal, and the old content has to be intact
    // at the end.
    void existingFileIsNotOverwritten()
    {
        const QString path = dir + QStringLiteral("/taken.part");
        QFile existing(path);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("someone's recording");
        existing.close();

        Encoder encoder;
        QSignalSpy failed(&encoder, &Encoder::failed);
        QString error;
        QVERIFY2(encoder.start(path, AudioFormat::Opus, QDateTime::currentDateTime(), error),
                 qPrintable(error));
        // ffmpeg opens its input before its output: it refuses once it has read a
        // first buffer of audio.
        QVERIFY(encoder.write(twoTone(0, kEngineRate / 2), error));
        QVERIFY(failed.wait(10000));
        const QString message = failed.at(0).at(0).toString();
        QVERIFY2(message.startsWith(QStringLiteral("Кодировщик остановился (1): ")),
                 qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("already exists")), qPrintable(message));

        QVERIFY(!encoder.write({0.1f}, error));
        // The handler has read the diagnostics; the exit stands in for them.
        QCOMPARE(error, QStringLiteral("Кодировщик не работает: процесс завершился с кодом 1"));
        // Finishing after the failure reports it again through the return value, but the signal
        // must not fire a second time.
        QVERIFY(!encoder.finish(error));
        QCOMPARE(failed.count(), 1);
        QVERIFY(existing.open(QIODevice::ReadOnly));
        QCOMPARE(existing.readAll(), QByteArray("someone's recording"));
    }

    void absentFfmpegStartsNothing()
    {
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", dir.toLocal8Bit());
        Encoder encoder;
        QString error;
        const bool started = encoder.start(dir + QStringLiteral("/x.part"), AudioFormat::Opus,
                                           QDateTime::currentDateTime(), error);
        // PATH is restored before the first check, because a failing QVERIFY returns at once and
        // would leave the later tests without ffmpeg.
        qputenv("PATH", path);
        QVERIFY(!started);
        QCOMPARE(error, QStringLiteral("Не найден поставляемый с приложением FFmpeg"));
        QCOMPARE(test::childProcess(QStringLiteral("ffmpeg")), 0);
        QVERIFY(!QFile::exists(dir + QStringLiteral("/x.part")));
    }

    // An override naming a missing file makes start itself fail. The caller learns of it from the
    // return value, so the signal stays silent.
    void brokenOverrideFailsToStart()
    {
        qputenv("TEMBREL_FFMPEG", (dir + QStringLiteral("/missing-ffmpeg")).toLocal8Bit());
        Encoder encoder;
        QSignalSpy failed(&encoder, &Encoder::failed);
        QString error;
        QVERIFY(!encoder.start(dir + QStringLiteral("/x.part"), AudioFormat::Opus,
                               QDateTime::currentDateTime(), error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(failed.count(), 0);
    }

    void diagnosticsKeepTheirTail_data()
    {
        QTest::addColumn<bool>("asked");
        QTest::newRow("child ends by itself") << false;
        QTest::newRow("finish") << true;
    }

    // Lets a script print 9,000 characters and exit with 3. Only the last 4,000 are to be kept,
    // here 3,997 times "x" and then "END", so the end of the output must survive.
    void diagnosticsKeepTheirTail()
    {
        QFETCH(bool, asked);
        // 9,000 characters of two-byte text: the cut must count characters.
        const QString body =
            QString(4500, QChar(0x0436)) + QString(4497, QLatin1Char('x')) + QStringLiteral("END");
        QFile text(dir + QStringLiteral("/diagnostics"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write(body.toUtf8());
        text.close();
        // With this the script waits until finish closes its input; without it the script ends by
        // itself while the encoder is still in use.
        const QByteArray wait = asked ? "cat > /dev/null; " : "";
        QVERIFY(!fakeFfmpeg(wait + "cat '" + text.fileName().toUtf8() + "' >&2; exit 3").isEmpty());

        Encoder encoder;
        QSignalSpy failed(&encoder, &Encoder::failed);
        QString error;
        QVERIFY(encoder.start(dir + QStringLiteral("/x.part"), AudioFormat::Wav,
                              QDateTime::currentDateTime(), error));
        // When finish was called, the diagnostics come back in its error text and no signal is
        // sent. Otherwise the signal carries them, with the exit code in front.
        if (asked) {
            QVERIFY(!encoder.finish(error));
            QCOMPARE(error, body.right(4000));
            QCOMPARE(failed.count(), 0);
        } else {
            QVERIFY(failed.wait(10000));
            QCOMPARE(failed.at(0).at(0).toString(),
                     QStringLiteral("Кодировщик остановился (3): ") + body.right(4000));
            // Already ended: finish only reports the exit code.
            QVERIFY(!encoder.finish(error));
            QCOMPARE(error, QStringLiteral("процесс завершился с кодом 3"));
            QCOMPARE(failed.count(), 1);
        }
    }

    // A killed child leaves no output, so the message has to be built from the signal number.
    void killedEncoderSaysHowItEnded()
    {
        Encoder encoder;
        QSignalSpy failed(&encoder, &Encoder::failed);
        QString error;
        QVERIFY2(encoder.start(dir + QStringLiteral("/killed.part"), AudioFormat::Opus,
                               QDateTime::currentDateTime(), error),
                 qPrintable(error));
        const pid_t child = test::childProcess(QStringLiteral("ffmpeg"));
        QVERIFY(child > 0);
        ::kill(child, SIGKILL);
        QVERIFY(failed.wait(10000));
        // Killed without a word: the way it ended stands in for its output.
        QCOMPARE(failed.at(0).at(0).toString(),
                 QStringLiteral("Кодировщик остановился (9): процесс принудительно остановлен "
                                "(сигнал 9, SIGKILL)"));
        // Aborting after the child has already gone must be harmless.
        encoder.abort();
    }

    void finishKillsAChildThatHangs()
    {
        // Ignores the end of its input, so finish has to give up and kill it.
        QVERIFY(!fakeFfmpeg("exec sleep 120").isEmpty());
        // A short limit for finish, so the test waits half a second and not the script's 120.
        Encoder encoder(std::chrono::milliseconds(500));
        QSignalSpy failed(&encoder, &Encoder::failed);
        QString error;
        QVERIFY(encoder.start(dir + QStringLiteral("/x.part"), AudioFormat::Opus,
                              QDateTime::currentDateTime(), error));
        QVERIFY(!encoder.finish(error));
        QCOMPARE(error, QStringLiteral("Превышено время завершения кодирования"));
        // A result of 0 means no such child is left: finish has to get rid of it before it
        // returns, not merely give up waiting.
        QCOMPARE(test::childProcess(QStringLiteral("sleep")), 0);
        QCOMPARE(failed.count(), 0);
    }

    // The kill leaves a WAV header without its final length, so that row tells the decoder to
    // ignore the length and read to the end of the file.
    void partFileSurvivesAKill_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<bool>("ignoreLength");
        QTest::newRow("opus") << int(AudioFormat::Opus) << false;
        QTest::newRow("wav") << int(AudioFormat::Wav) << true;
        QTest::newRow("mp3") << int(AudioFormat::Mp3) << false;
    }

    // Feeds five seconds in real time, kills ffmpeg outright and counts how much audio can still
    // be decoded from the file.
    void partFileSurvivesAKill()
    {
        QFETCH(int, format);
        QFETCH(bool, ignoreLength);
        constexpr qint64 kKillAfterMs = 5000;
        const QString path = dir + QStringLiteral("/long.part");

        Encoder encoder;
        QSignalSpy failed(&encoder, &Encoder::failed);
        QString error;
        QVERIFY2(encoder.start(path, AudioFormat(format), QDateTime::currentDateTime(), error),
                 qPrintable(error));
        const pid_t child = test::childProcess(QStringLiteral("ffmpeg"));
        QVERIFY(child > 0);

        // Paced like the recorder: every 20 ms whatever real time has produced.
        QElapsedTimer clock;
        clock.start();
        qint64 written = 0;
        bool writeFailed = false;
        QTimer tick;
        // The default coarse timer may drift by some percent; the precise one keeps the 20 ms
        // pace.
        tick.setTimerType(Qt::PreciseTimer);
        connect(&tick, &QTimer::timeout, this, [&]() {
            // Works from elapsed time, so a late tick catches up. At 20 ms 960 samples are due; if
            // the next tick comes at 45 ms, 2160 are due and 1200 are written. The cap stops the
            // total at 5000 ms, or 240,000 samples.
            const qint64 due = std::min(clock.elapsed(), kKillAfterMs) * kEngineRate / 1000;
            if (due > written) {
                QString tickError;
                // A failure is just noted here and checked after the wait, since QVERIFY inside
                // the lambda would leave the lambda and not the test.
                writeFailed |= !encoder.write(twoTone(written, due - written), tickError);
                written = due;
            }
            // The timer stops before the kill so that no further tick writes to a dead child. The
            // kill follows the last write at once, so samples still on their way may be lost.
            if (written >= kKillAfterMs * kEngineRate / 1000) {
                tick.stop();
                ::kill(child, SIGKILL);
            }
        });
        tick.start(20);
        // This wait runs the event loop that drives both the timer and the encoder, so the time
        // limit covers the five seconds of feeding plus ten to spare.
        QVERIFY(failed.wait(kKillAfterMs + 10000));
        QVERIFY(!writeFailed);
        encoder.abort();

        QList<float> decoded;
        decoded = test::decodeAudio(
            path, ignoreLength ? QStringList{"-ignore_length", "1"} : QStringList{}, &error);
        QVERIFY2(!decoded.isEmpty(), qPrintable(error));
        const qint64 decodedMs = decoded.size() * 1000 / kEngineRate;
        qInfo("%s: %lld ms written, %lld ms on disk, loss %lld ms", QTest::currentDataTag(),
              kKillAfterMs, decodedMs, kKillAfterMs - decodedMs);
        // Up to half a second may be lost, so at least 4500 of the 5000 ms must be readable.
        QVERIFY2(decodedMs >= kKillAfterMs - 500, qPrintable(QString::number(decodedMs)));
    }
};

QTEST_GUILESS_MAIN(EncoderTest)
#include "tst_encoder.moc"
