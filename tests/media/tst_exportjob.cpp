#include "core/engine.h"
#include "media/exportjob.h"
#include "media/ffmpeg.h"
#include "tests/support/audioanalysis.h"
#include "tests/support/mediafiles.h"
#include "tests/support/testpaths.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTimeZone>
#include <QtTest>

#include <unistd.h>

using namespace tb;

namespace {

// Only an upper bound: a spy stops waiting as soon as its signal arrives, so the full minute is
// spent only when an export hangs.
constexpr int kWaitMs = 60000;
// Length of the short test tones; the checks on decoded audio multiply it by the sample rate, so
// the two must stay in step.
constexpr int kToneSeconds = 3;
const QString kOldContent = QStringLiteral("old content");

// A file that cannot be opened reads as an empty array. Comparisons of before and after therefore
// also work where no target exists, but they cannot tell a missing file from an empty one.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A short write counts as failure, so a full disk shows up while the inputs are prepared and not
// as a puzzling export result.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

QList<int> percents(const QSignalSpy& spy)
{
    QList<int> result;
    for (const QList<QVariant>& arguments : spy)
        result << arguments.at(0).toInt();
    return result;
}

// The title carries Cyrillic letters, a space and double quotes, so a wrong split or quoting on
// the way to ffmpeg changes the title tag that the tests compare.
Recording recordingOf(const QString& path, const QString& format, const QString& status,
                      qint64 durationMs)
{
    Recording recording;
    recording.path = path;
    recording.title = QStringLiteral("Созвон с \"командой\"");
    recording.format = format;
    recording.status = recordingStatusFromText(status);
    // Local time three hours ahead of UTC: 12:30:05.250 here must reach ffmpeg as 09:30:05.250Z.
    recording.started = QDateTime(QDate(2024, 3, 1), QTime(12, 30, 5, 250), QTimeZone(3 * 3600));
    recording.durationMs = durationMs;
    return recording;
}

} // namespace

class ExportJobTest : public QObject
{
    Q_OBJECT

private:
    // Filled once by initTestCase and read by all rows; tests that need to risk a recording copy
    // it into their own folder first.
    QString sources;
    // Set anew by init for each row. Helper scripts and their traces go one level up, where
    // strayFiles() does not see them.
    QString dir;

    QString source(const QString& name) const { return sources + QLatin1Char('/') + name; }
    QString target(const QString& name) const { return dir + QLatin1Char('/') + name; }

    // Names in the target folder other than the expected ones: leftovers of the
    // intermediate file or of the atomic writer.
    QStringList strayFiles(const QStringList& expected) const
    {
        // Hidden is needed because the intermediate file's name starts with a dot; System also
        // lists links whose target is gone.
        QStringList stray = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QString& name : expected)
            stray.removeAll(name);
        return stray;
    }

    // Real ffmpeg behind a wrapper that notes how it was called.
    QString argumentsFile() const { return dir + QStringLiteral("/../arguments"); }
    // Lets a test inspect the exact arguments while the conversion still yields real audio.
    void wrapFfmpeg()
    {
        const QString wrapper = dir + QStringLiteral("/../ffmpeg-wrapper");
        // Each argument is written with a NUL after it, so spaces and quotes inside one cannot be
        // mistaken for a boundary. exec replaces the shell with ffmpeg, so the process the job
        // started is ffmpeg itself and its exit code comes through unchanged. arg() fills in %1
        // and leaves the %s of printf alone.
        QVERIFY(test::writeScript(wrapper, QStringLiteral("printf '%s\\0' \"$@\" > '%1'; exec "
                                                          "ffmpeg \"$@\"")
                                               .arg(argumentsFile())
                                               .toUtf8()));
        qputenv("TEMBREL_FFMPEG", wrapper.toLocal8Bit());
    }

    // Expects an empty finished spy, so a test that reuses a job clears the spy between rounds.
    static void run(ExportJob& job, const Recording& recording, const QString& to,
                    AudioFormat format, QSignalSpy& finished)
    {
        job.start(recording, to, format);
        // The count is looked at first because start() may refuse and report before it returns;
        // wait() sees only signals emitted after it is called and would then run into the timeout.
        QVERIFY(finished.count() == 1 || finished.wait(kWaitMs));
        QCOMPARE(finished.count(), 1);
        QVERIFY(!job.isRunning());
    }

private slots:
    void initTestCase()
    {
        sources = test::testRoot() + QStringLiteral("/sources");
        QVERIFY(QDir().mkpath(sources));
        QString error;
        QVERIFY2(test::makeTone(source("ready.opus"), "opus", kToneSeconds, error),
                 qPrintable(error));
        QVERIFY2(test::makeTone(source("ready.wav"), "wav", kToneSeconds, error),
                 qPrintable(error));
        // Ten minutes of audio, long enough for the cancel test to catch the conversion under way.
        QVERIFY2(test::makeTone(source("long.wav"), "wav", 600, error), qPrintable(error));

        // An interrupted recording's WAV header still says "no data": the sizes are
        // written only when the file is closed.
        QByteArray wav = readAll(source("ready.wav"));
        // The chunk is searched for because other chunks may stand between the format and the
        // samples, so its offset is not fixed.
        const qsizetype data = wav.indexOf("data");
        QVERIFY(data > 0);
        // Bytes 4 to 7 hold the RIFF size, and the four bytes after the "data" tag hold the sample
        // size. Zeroing both leaves the samples in place under a header that announces none.
        memset(wav.data() + 4, 0, 4);
        memset(wav.data() + data + 4, 0, 4);
        QVERIFY(writeFile(source("interrupted.wav"), wav));

        // Three MiB plus a remainder, so that a copy in slices of one MiB ends with a partial one.
        QByteArray big(3 * 1048576 + 12345, '\0');
        // Changing bytes make a copy that is shifted by a few positions differ from its source,
        // which a file of zeros would hide.
        for (qsizetype i = 0; i < big.size(); ++i)
            big[i] = char((i * 7919) >> 3);
        QVERIFY(writeFile(source("big.opus"), big));
        QVERIFY(writeFile(source("empty.opus"), {}));
        // Has an audio file's name but no audio in it, so ffmpeg starts and then fails on its
        // content.
        QVERIFY(writeFile(source("text.opus"), "this is not audio at all\n"));
    }

    void init()
    {
        // Function and row tag together keep rows apart, as in "missingFfmpeg-not found". A test
        // without data rows has a null tag, which becomes an empty string and leaves a trailing
        // dash. The space in many tags also exercises paths with spaces.
        dir = test::testRoot() + QStringLiteral("/out/") + QTest::currentTestFunction() +
              QLatin1Char('-') + QString::fromLatin1(QTest::currentDataTag());
        QVERIFY(QDir().mkpath(dir));
        qunsetenv("TEMBREL_FFMPEG");
        // The file lies in the parent folder shared by all rows; arguments left by an earlier row
        // would otherwise pass for this one's.
        QFile::remove(argumentsFile());
    }

    void readyRecordingIsCopied_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QList<int>>("expected");
        // The source has 3158073 bytes. After one MiB, 1048576 * 100 / 3158073 gives 33, then 66
        // and 99; the remainder brings 100, and the successful end reports 100 once more.
        QTest::newRow("several slices") << "big.opus" << QList<int>{33, 66, 99, 100, 100};
        // With nothing to copy there is no ratio to compute, yet the same two closing values of
        // 100 are expected.
        QTest::newRow("empty source") << "empty.opus" << QList<int>{100, 100};
    }

    // Same format and status "ready" are the conditions for a plain copy. The result is compared
    // byte by byte, and the marker proves that no program was started for it.
    void readyRecordingIsCopied()
    {
        QFETCH(QString, name);
        QFETCH(QList<int>, expected);
        // Any attempt to run ffmpeg would leave this marker behind.
        const QString marker = dir + QStringLiteral("/../ran");
        QVERIFY(test::writeScript(dir + QStringLiteral("/../marker-ffmpeg"),
                                  "touch '" + marker.toUtf8() + "'"));
        qputenv("TEMBREL_FFMPEG", (dir + QStringLiteral("/../marker-ffmpeg")).toLocal8Bit());

        ExportJob job;
        QSignalSpy progress(&job, &ExportJob::progress);
        QSignalSpy finished(&job, &ExportJob::finished);
        run(job, recordingOf(source(name), "opus", "ready", 3000), target("copy.opus"),
            AudioFormat::Opus, finished);
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QCOMPARE(finished.at(0).at(1).toString(), QStringLiteral("Аудио экспортировано"));
        QCOMPARE(percents(progress), expected);
        QCOMPARE(readAll(target("copy.opus")), readAll(source(name)));
        QVERIFY(!QFile::exists(marker));
        QCOMPARE(strayFiles({"copy.opus"}), QStringList());
    }

    // Percentages of the conversion are measured against the recording's stored duration, so a
    // duration of 0 leaves nothing to divide by and needs a row of its own.
    void conversionReportsProgressInTwoPhases_data()
    {
        QTest::addColumn<qint64>("durationMs");
        QTest::newRow("known duration") << qint64(kToneSeconds * 1000);
        QTest::newRow("duration 0") << qint64(0);
    }

    void conversionReportsProgressInTwoPhases()
    {
        QFETCH(qint64, durationMs);
        wrapFfmpeg();
        ExportJob job;
        QSignalSpy progress(&job, &ExportJob::progress);
        QSignalSpy finished(&job, &ExportJob::finished);
        run(job, recordingOf(source("ready.opus"), "opus", "ready", durationMs), target("call.mp3"),
            AudioFormat::Mp3, finished);
        QCOMPARE(finished.at(0).at(1).toString(), QStringLiteral("Аудио экспортировано"));
        QVERIFY(finished.at(0).at(0).toBool());

        // Conversion: non-decreasing up to 90; copy: 90..100; then the final 100.
        const QList<int> values = percents(progress);
        QVERIFY(values.size() >= 2);
        QCOMPARE(values.last(), 100);
        // The index runs on through both loops below: the first takes the conversion values, the
        // second starts where it stopped.
        qsizetype i = 0;
        int last = 0;
        // For a duration of 0 the condition fails at once, which leaves all values to the copy
        // loop. A copy value of exactly 90 would be taken here too, and that does no harm, as it
        // fits both ranges.
        for (; i < values.size() && values[i] <= 90 && durationMs > 0; ++i) {
            QVERIFY(values[i] >= last);
            last = values[i];
        }
        if (durationMs > 0) {
            QVERIFY2(i > 0, "no conversion progress");
            // The conversion has to reach the top of its range before the copy starts; stopping
            // at, say, 88 and jumping ahead fails here.
            QCOMPARE(values[i - 1], 90);
        }
        // last still holds the final conversion value, so a step backwards between the two phases
        // is caught as well.
        for (; i < values.size(); ++i) {
            QVERIFY2(values[i] >= 90 && values[i] >= last, qPrintable(QString::number(values[i])));
            last = values[i];
        }
        if (durationMs == 0)
            QVERIFY2(values.first() >= 90, "progress without a yardstick");

        QList<float> decoded;
        QString error;
        decoded = test::decodeAudio(target("call.mp3"), {}, &error);
        QVERIFY2(!decoded.isEmpty(), qPrintable(error));
        // Allows a twentieth of a second, 50 ms, either way, because MP3 encoding works in whole
        // frames and may pad the ends.
        QVERIFY(std::abs(decoded.size() - kToneSeconds * kEngineRate) < kEngineRate / 20);
        QCOMPARE(strayFiles({"call.mp3"}), QStringList());

        QProcess probe;
        // Asks an independent tool for container and title. The intermediate file has no
        // extension, so the container is right only if ffmpeg was told the format explicitly.
        probe.start(QStringLiteral("ffprobe"),
                    {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                     QStringLiteral("format=format_name:format_tags=title"), target("call.mp3")});
        QVERIFY(probe.waitForFinished(30000));
        const QString info = QString::fromUtf8(probe.readAllStandardOutput());
        QVERIFY2(info.contains(QStringLiteral("format_name=mp3")), qPrintable(info));
        QVERIFY2(info.contains(QStringLiteral("TAG:title=Созвон с \"командой\"")),
                 qPrintable(info));
    }

    void progressLinesAreBounded()
    {
        // ffmpeg reports negative times before its first packet and "N/A" when it
        // knows none; neither may push the scale out of 0..90. The output is
        // written only at the end, as the last line arrives split in two.
        QVERIFY(test::writeScript(dir + QStringLiteral("/../lines-ffmpeg"),
                                  "printf 'out_time_us=-400000\\nbitrate=N/A\\nout_time_us=N/A\\n"
                                  "out_time_us=1500000\\nout_time_us=922337203' >&2; sleep 0.2; "
                                  "printf '6854775807\\nprogress=end\\n' >&2; "
                                  "for last; do :; done; printf 'x' > \"$last\""));
        qputenv("TEMBREL_FFMPEG", (dir + QStringLiteral("/../lines-ffmpeg")).toLocal8Bit());
        ExportJob job;
        QSignalSpy progress(&job, &ExportJob::progress);
        QSignalSpy finished(&job, &ExportJob::finished);
        run(job, recordingOf(source("ready.opus"), "opus", "ready", 3000), target("out.mp3"),
            AudioFormat::Mp3, finished);
        QVERIFY2(finished.at(0).at(0).toBool(), qPrintable(finished.at(0).at(1).toString()));
        // With 3000 ms as the whole, 1500000 µs is one half and gives 45 of 90. The split number
        // joins to 9223372036854775807, the largest qint64, which must be capped at 90 and would
        // overflow if simply multiplied. The one-byte copy then gives 100, followed by the closing
        // 100.
        QCOMPARE(percents(progress), (QList<int>{0, 0, 45, 90, 100, 100}));
        QCOMPARE(readAll(target("out.mp3")), QByteArray("x"));
    }

    // The rows pair status with format. An interrupted recording goes through ffmpeg even when its
    // format stays the same, and only an interrupted WAV needs its length field ignored; a ready
    // WAV has valid sizes.
    void commandLine_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("to");
        QTest::addColumn<bool>("ignoreLength");
        QTest::newRow("interrupted wav") << "interrupted.wav"
                                         << "wav"
                                         << "interrupted" << int(AudioFormat::Wav) << true;
        QTest::newRow("interrupted opus") << "ready.opus"
                                          << "opus"
                                          << "interrupted" << int(AudioFormat::Opus) << false;
        QTest::newRow("ready wav to opus") << "ready.wav"
                                           << "wav"
                                           << "ready" << int(AudioFormat::Opus) << false;
        QTest::newRow("ready opus to wav") << "ready.opus"
                                           << "opus"
                                           << "ready" << int(AudioFormat::Wav) << false;
    }

    // Compares the whole argument list in order, so an added, dropped or moved option fails here.
    void commandLine()
    {
        QFETCH(QString, name);
        QFETCH(QString, format);
        QFETCH(QString, status);
        QFETCH(int, to);
        QFETCH(bool, ignoreLength);
        wrapFfmpeg();
        ExportJob job;
        QSignalSpy finished(&job, &ExportJob::finished);
        const QString out = target(QStringLiteral("out.") + formatToText(AudioFormat(to)));
        run(job, recordingOf(source(name), format, status, 3000), out, AudioFormat(to), finished);
        QVERIFY2(finished.at(0).at(0).toBool(), qPrintable(finished.at(0).at(1).toString()));

        const QStringList arguments = test::readArguments(argumentsFile());
        QVERIFY(!arguments.isEmpty());
        const QString intermediate = arguments.last();
        // The intermediate file must be the last argument, lie in the target folder and end in six
        // random characters. The folder is escaped because it becomes part of a pattern and may
        // contain characters with a meaning there.
        QVERIFY2(QRegularExpression(QStringLiteral("^%1/\\.tembrel-export-[A-Za-z0-9]{6}$")
                                        .arg(QRegularExpression::escape(dir)))
                     .match(intermediate)
                     .hasMatch(),
                 qPrintable(intermediate));
        QStringList expected = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
        // ffmpeg applies an option to the next file named after it, so this one works on the
        // source only when it stands before -i.
        if (ignoreLength)
            expected << "-ignore_length"
                     << "1";
        // The title and creation time are passed as one argument each, without shell quoting; the
        // quotes in the title belong to the text.
        expected << "-i" << source(name) << "-vn"
                 << "-ar"
                 << "48000"
                 << "-ac"
                 << "1"
                 << "-metadata"
                 << "title=Созвон с \"командой\""
                 << "-metadata"
                 << "creation_time=2024-03-01T09:30:05.250Z";
        // Taken from the function under test in tst_ffmpeg.cpp, so this test fixes the place of
        // the codec options and the other one their content.
        expected += codecArguments(AudioFormat(to));
        // Progress shares stderr with error messages, so the job has to tell the two apart on one
        // stream.
        expected << "-progress"
                 << "pipe:2" << intermediate;
        QCOMPARE(arguments, expected);

        // The option is what brings back the audio of a cut WAV.
        QList<float> decoded;
        QString error;
        decoded = test::decodeAudio(out, {}, &error);
        QVERIFY2(!decoded.isEmpty(), qPrintable(error));
        // The row with the zeroed header must also come out at about three seconds.
        QVERIFY2(std::abs(decoded.size() - kToneSeconds * kEngineRate) < kEngineRate / 20,
                 qPrintable(QString::number(decoded.size())));
    }

    // The second row reaches the same recording under another name, so comparing the path strings
    // alone would not notice it.
    void ownFileIsNeverReplaced_data()
    {
        QTest::addColumn<bool>("throughLink");
        QTest::newRow("same path") << false;
        QTest::newRow("symbolic link") << true;
    }

    // The recording is marked interrupted, so even WAV to WAV would be a conversion and not a
    // harmless copy onto itself.
    void ownFileIsNeverReplaced()
    {
        QFETCH(bool, throughLink);
        const QString own = target("own.wav");
        QVERIFY(QFile::copy(source("ready.wav"), own));
        const QByteArray before = readAll(own);
        QString to = own;
        if (throughLink) {
            to = target("link.wav");
            QVERIFY(QFile::link(own, to));
        }
        ExportJob job;
        QSignalSpy progress(&job, &ExportJob::progress);
        QSignalSpy finished(&job, &ExportJob::finished);
        // Started without run(), because the refusal must come before start() returns; no event
        // loop runs between this call and the count below.
        job.start(recordingOf(own, "wav", "interrupted", 3000), to, AudioFormat::Wav);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        QCOMPARE(finished.at(0).at(1).toString(),
                 QStringLiteral("Нельзя заменить исходную запись экспортом"));
        QCOMPARE(progress.count(), 0);
        QVERIFY(!job.isRunning());
        QCOMPARE(readAll(own), before);
        // In the first row there is no link.wav; taking a name off the list that is not in it has
        // no effect.
        QCOMPARE(strayFiles({"own.wav", "link.wav"}), QStringList());
    }

    // First a failing export must leave the old target untouched, then a good one with the same
    // job must replace it.
    void existingTargetIsReplacedOnlyOnSuccess()
    {
        const QString out = target("out.mp3");
        QVERIFY(writeFile(out, kOldContent.toUtf8()));
        ExportJob job;
        QSignalSpy progress(&job, &ExportJob::progress);
        QSignalSpy finished(&job, &ExportJob::finished);
        run(job, recordingOf(source("text.opus"), "opus", "ready", 3000), out, AudioFormat::Mp3,
            finished);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        const QString message = finished.at(0).at(1).toString();
        // The fixed beginning is 32 characters long, so a longer message proves that a reason from
        // the failed run follows it.
        QVERIFY2(message.startsWith(QStringLiteral("Не удалось преобразовать аудио: ")) &&
                     message.size() > 32,
                 qPrintable(message));
        // A failure sets the progress back to 0, so a progress bar does not stay where the export
        // broke off.
        QCOMPARE(progress.last().at(0).toInt(), 0);
        QCOMPARE(readAll(out), kOldContent.toUtf8());
        QCOMPARE(strayFiles({"out.mp3"}), QStringList());

        // The same job, reused, now succeeds and replaces the old file.
        finished.clear();
        run(job, recordingOf(source("ready.opus"), "opus", "ready", 3000), out, AudioFormat::Mp3,
            finished);
        QVERIFY(finished.at(0).at(0).toBool());
        // The old text is only a few bytes long, so this size can come only from new audio.
        QVERIFY(readAll(out).size() > 1000);
        QCOMPARE(strayFiles({"out.mp3"}), QStringList());
    }

    void cancelLeavesEverythingAsItWas_data()
    {
        QTest::addColumn<bool>("conversion");
        QTest::newRow("during conversion") << true;
        QTest::newRow("during copy") << false;
    }

    // Cancels from inside the progress signal, so the job has to cope with cancel() being called
    // while it is still reporting. Afterwards the old target, the folder and the process list must
    // look as if nothing had been started.
    void cancelLeavesEverythingAsItWas()
    {
        QFETCH(bool, conversion);
        const QString out = target(conversion ? "out.mp3" : "out.opus");
        QVERIFY(writeFile(out, kOldContent.toUtf8()));
        const Recording recording = conversion
                                        ? recordingOf(source("long.wav"), "wav", "ready", 600000)
                                        : recordingOf(source("big.opus"), "opus", "ready", 3000);

        ExportJob job;
        QSignalSpy progress(&job, &ExportJob::progress);
        QSignalSpy finished(&job, &ExportJob::finished);
        bool cancelled = false;
        connect(&job, &ExportJob::progress, this, [&](int percent) {
            // Below 90 a conversion is still in its ffmpeg phase, and the first slice of big.opus
            // reports 33. Zero is left out because it stands for no progress yet or for the reset
            // after a cancel.
            if (!cancelled && percent < 90 && percent > 0) {
                cancelled = true;
                // The intermediate file must exist at this moment; otherwise its absence at the
                // end would prove nothing.
                if (conversion)
                    QVERIFY(strayFiles({QFileInfo(out).fileName()}).size() >= 1);
                job.cancel();
            }
        });
        job.start(recording, out, conversion ? AudioFormat::Mp3 : AudioFormat::Opus);
        // Holds for the copy as well: start() returns with the work still ahead, and the event
        // loop carries it on.
        QVERIFY(job.isRunning());
        // Ignored while running: no signal, no file.
        job.start(recordingOf(source("ready.opus"), "opus", "ready", 3000), target("second.opus"),
                  AudioFormat::Opus);
        QVERIFY(finished.wait(kWaitMs));
        QVERIFY(cancelled);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        QCOMPARE(finished.at(0).at(1).toString(), QStringLiteral("Экспорт отменён"));
        QCOMPARE(progress.last().at(0).toInt(), 0);
        // Checked right after the signal: the child must already be gone when the job reports, not
        // some time later.
        QCOMPARE(test::childProcess(QStringLiteral("ffmpeg")), 0);
        QCOMPARE(readAll(out), kOldContent.toUtf8());
        QCOMPARE(strayFiles({QFileInfo(out).fileName()}), QStringList());
        // A stray late notification would report a second time.
        QVERIFY(!finished.wait(300));
    }

    // Connections made on each start and not undone would pile up: the second round would then
    // handle each notification twice and the third three times.
    void reusedJobHandlesEachNotificationOnce()
    {
        ExportJob job;
        QSignalSpy progress(&job, &ExportJob::progress);
        QSignalSpy finished(&job, &ExportJob::finished);
        QByteArray first;
        for (int round = 0; round < 3; ++round) {
            progress.clear();
            finished.clear();
            const QString out = target(QStringLiteral("round%1.wav").arg(round));
            run(job, recordingOf(source("ready.opus"), "opus", "ready", 3000), out,
                AudioFormat::Wav, finished);
            QVERIFY2(finished.at(0).at(0).toBool(), qPrintable(finished.at(0).at(1).toString()));
            // Keeps the event loop running a little longer, so that a repeated report has time to
            // arrive.
            QVERIFY(!finished.wait(300));
            const QList<int> values = percents(progress);
            // One 100 ends the copy and one closes the export; handling a notification twice would
            // add more.
            QCOMPARE(values.count(100), 2);
            QVERIFY(std::is_sorted(values.begin(), values.end()));
            if (round == 0)
                first = readAll(out);
            else
                QCOMPARE(readAll(out).size(), first.size());
        }
    }

    // withProgress separates two kinds of failure: an unusable folder is refused before any
    // progress is sent, whereas a bad source gives exactly one 0. An empty messageStart matches
    // any text, so those rows only require that there is a message.
    void badInputChangesNothing_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("withProgress");
        QTest::addColumn<QString>("messageStart");
        QTest::newRow("not audio") << ""
                                   << "text.opus" << true << "Не удалось преобразовать аудио: ";
        QTest::newRow("read-only folder") << "locked"
                                          << "ready.opus" << false << "";
        QTest::newRow("missing folder") << "missing"
                                        << "ready.opus" << false << "";
        QTest::newRow("source gone") << ""
                                     << "gone.opus" << true << "";
    }

    void badInputChangesNothing()
    {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QFETCH(bool, withProgress);
        QFETCH(QString, messageStart);
        QString outDir = dir;
        if (folder == QLatin1String("locked")) {
            outDir = dir + QStringLiteral("/locked");
            QVERIFY(QDir().mkpath(outDir));
            // Placed before the folder is locked, so the row can also show that an existing target
            // survives.
            QVERIFY(writeFile(outDir + QStringLiteral("/out.mp3"), kOldContent.toUtf8()));
            QVERIFY(QFile::setPermissions(outDir, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
            // Permissions do not stop root; the immutable flag does.
            if (geteuid() == 0)
                QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), outDir});
        } else if (folder == QLatin1String("missing")) {
            outDir = dir + QStringLiteral("/missing");
        }
        // Runs on every way out, including a failed check or a skip, so no locked folder stays
        // behind. The immutable flag has to go first, since permissions cannot be changed while it
        // is set.
        const auto unlock = qScopeGuard([&]() {
            if (folder == QLatin1String("locked")) {
                if (geteuid() == 0)
                    QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), outDir});
                QFile::setPermissions(outDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner);
            }
        });
        // Tries a real write, because some systems and file systems accept neither the permissions
        // nor the flag, and the row would then test nothing.
        if (folder == QLatin1String("locked") && QFileInfo(outDir).isWritable() &&
            writeFile(outDir + QStringLiteral("/probe"), "x"))
            QSKIP("cannot make a folder read-only here");

        const QString out = outDir + QStringLiteral("/out.mp3");
        // Empty in the rows without an old target, and it must be empty again after the failure.
        const QByteArray before = readAll(out);
        const QString format = name.section(QLatin1Char('.'), 1);
        // A missing source is copied (same format, ready), the others converted.
        const AudioFormat to =
            name == QLatin1String("gone.opus") ? AudioFormat::Opus : AudioFormat::Mp3;
        ExportJob job;
        QSignalSpy progress(&job, &ExportJob::progress);
        QSignalSpy finished(&job, &ExportJob::finished);
        run(job, recordingOf(source(name), format, "ready", 3000), out, to, finished);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        const QString message = finished.at(0).at(1).toString();
        QVERIFY2(!message.isEmpty() && message.startsWith(messageStart), qPrintable(message));
        if (withProgress)
            QCOMPARE(percents(progress), QList<int>{0});
        else
            QCOMPARE(progress.count(), 0);
        QCOMPARE(readAll(out), before);
        // The job must not create the missing folder on its own.
        QCOMPARE(QFileInfo::exists(outDir), folder != QLatin1String("missing"));
        if (QFileInfo::exists(outDir)) {
            QStringList names = QDir(outDir).entryList(QDir::Files | QDir::Hidden | QDir::System);
            names.removeAll(QStringLiteral("out.mp3"));
            QCOMPARE(names, QStringList());
        }
    }

    // With onPath false, no program can be found at all. With true, the override names a file that
    // does not exist; it is taken as given, so the failure comes only when the process is started.
    void missingFfmpeg_data()
    {
        QTest::addColumn<bool>("onPath");
        QTest::newRow("not found") << false;
        QTest::newRow("fails to start") << true;
    }

    void missingFfmpeg()
    {
        QFETCH(bool, onPath);
        const QByteArray path = qgetenv("PATH");
        if (onPath)
            qputenv("TEMBREL_FFMPEG", (dir + QStringLiteral("/no-such-ffmpeg")).toLocal8Bit());
        else
            qputenv("PATH", dir.toLocal8Bit());
        // PATH belongs to the whole process, and later rows need the real ffmpeg again, so it is
        // put back even when a check fails.
        const auto restore = qScopeGuard([&]() { qputenv("PATH", path); });

        ExportJob job;
        QSignalSpy progress(&job, &ExportJob::progress);
        QSignalSpy finished(&job, &ExportJob::finished);
        run(job, recordingOf(source("ready.opus"), "opus", "ready", 3000), target("out.mp3"),
            AudioFormat::Mp3, finished);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        // Only the case of nothing found has a fixed message; for a failed start any non-empty
        // text will do.
        if (!onPath)
            QCOMPARE(finished.at(0).at(1).toString(), QStringLiteral("FFmpeg не найден"));
        else
            QVERIFY(!finished.at(0).at(1).toString().isEmpty());
        QCOMPARE(percents(progress), QList<int>{0});
        QCOMPARE(strayFiles({}), QStringList());
    }
};

// Without a GUI the test needs no display; the core application still provides the event loop on
// which the spies wait.
QTEST_GUILESS_MAIN(ExportJobTest)
#include "tst_exportjob.moc"
