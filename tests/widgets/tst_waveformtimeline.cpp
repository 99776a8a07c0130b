/*
 * Checks a seek slider that draws an audio file's waveform: decoding through ffmpeg, failure and
 * cancellation, seeking by mouse and keyboard, and the drawing. In a decode, setAudioFile starts a
 * QThread child of the widget, waveformReady reports success or failure through the event loop,
 * and waveform() then holds the peaks. Recordings come from the real ffmpeg; where arguments, call
 * counts, errors or hangs matter, TEMBREL_FFMPEG names a shell script instead. Drawing tests give
 * the palette roles distinct colours and classify grabbed pixels by the nearest one.
 */
#include "tests/support/mediafiles.h"
#include "tests/support/testpaths.h"
#include "widgets/waveformtimeline.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <memory>

using namespace tb;

namespace {

// The margins are 12 pixels on either side, so a share of the range lies at x = 12 + 400 * share.
// The mouse and play line coordinates below depend on this width.
constexpr int kWidth = 424; // a 400-pixel waveform between the margins
constexpr int kHeight = 100;
constexpr int kDecodeTimeoutMs = 60000;

// Distinct colours, so every pixel tells which part of the drawing it belongs to.
const QColor kHighlight(220, 0, 0);
const QColor kMid(0, 160, 0);
const QColor kBase(255, 255, 255);
const QColor kWindow(0, 0, 200);
const QColor kText(0, 0, 0);

QString dataDir()
{
    return test::testRoot() + QStringLiteral("/audio");
}

// Makes a recording with the real ffmpeg from a lavfi source.
QString makeAudio(const QString& name, const QString& source, const QStringList& output = {})
{
    QDir().mkpath(dataDir());
    const QString path = dataDir() + QLatin1Char('/') + name;
    // The name alone decides whether a file is reused; source and output are not compared. Tests
    // that share a name, such as five.wav or loud.wav, must therefore ask for the same recording.
    if (QFile::exists(path))
        return path;
    QString error;
    if (!test::runFfmpeg(QStringList{QStringLiteral("-y"), QStringLiteral("-f"),
                                     QStringLiteral("lavfi"), QStringLiteral("-i"), source} +
                             output + QStringList{path},
                         error)) {
        qWarning() << "ffmpeg failed:" << error;
        return {};
    }
    return path;
}

// A stand-in for ffmpeg: a shell script that logs its arguments, one per line,
// followed by an end marker, then does what the test needs.
QString makeFakeFfmpeg(const QString& name, const QString& body)
{
    const QString path = test::testRoot() + QStringLiteral("/") + name;
    // The log is written before the body runs, so a call is recorded even if the body crashes or
    // hangs. It is appended to and not cleared here, so each test needs its own script name, or
    // the calls of two tests would add up. Only this part goes through arg(), which fills in both
    // %1 marks; percent signs in the body stay as they are.
    const QString log =
        QStringLiteral("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '%1.log'; done\n"
                       "echo '--' >> '%1.log'\n")
            .arg(path);
    if (!test::writeScript(path, (log + body).toUtf8()))
        return {};
    return path;
}

// Returns one entry per call, holding its arguments one per line. The empty piece after the last
// marker is skipped, and a script that was not run has no log and gives an empty list.
QStringList invocations(const QString& fake)
{
    QFile log(fake + QStringLiteral(".log"));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(QStringLiteral("--\n"), Qt::SkipEmptyParts);
}

// Counts newline characters, so a line still being written does not count, and a file that does
// not exist yet gives 0. A test can therefore poll it while a script is starting.
int lineCount(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return int(file.readAll().count('\n'));
}

std::unique_ptr<WaveformTimeline> makeTimeline()
{
    auto timeline = std::make_unique<WaveformTimeline>();
    QPalette palette = timeline->palette();
    palette.setColor(QPalette::Highlight, kHighlight);
    palette.setColor(QPalette::Mid, kMid);
    palette.setColor(QPalette::Base, kBase);
    palette.setColor(QPalette::Window, kWindow);
    palette.setColor(QPalette::Text, kText);
    timeline->setPalette(palette);
    // Qt fills the widget with the Window colour first, so whatever the widget leaves unpainted
    // shows as kWindow in a grab.
    timeline->setAutoFillBackground(true);
    timeline->resize(kWidth, kHeight);
    return timeline;
}

// Which of the palette's colours a pixel is closest to: antialiased one-pixel
// columns only ever show a blend, but the blend leans to the colour drawn.
int distance(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
}

// A tie counts as a miss. Example: Mid covering 70 per cent of a Base pixel gives about (77, 189,
// 77), which is 183 from kMid, 343 from kText and 422 from kBase, so it counts as Mid.
bool near(const QColor& pixel, const QColor& expected)
{
    const int own = distance(pixel, expected);
    for (const QColor& other : {kHighlight, kMid, kBase, kWindow, kText}) {
        if (other != expected && distance(pixel, other) <= own)
            return false;
    }
    return true;
}

QString describe(const QColor& colour)
{
    return colour.name();
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data supplies the rows for the slot
// of the same name, and init() runs before each row.
class WaveformTimelineTest : public QObject
{
    Q_OBJECT

private slots:
    // Removes the program that an earlier test may have put in the environment, so that a script
    // cannot leak into a test that expects the real ffmpeg.
    void init() { qunsetenv("TEMBREL_FFMPEG"); }

    void constructedAsSeekBar()
    {
        WaveformTimeline timeline;
        QCOMPARE(timeline.orientation(), Qt::Horizontal);
        // Without tracking, value() changes on release while sliderPosition() follows the drag;
        // dragChangesValueOnRelease depends on this.
        QVERIFY(!timeline.hasTracking());
        // The range is empty until the owner sets one, and until then a click does not seek.
        QCOMPARE(timeline.minimum(), 0);
        QCOMPARE(timeline.maximum(), 0);
        QCOMPARE(timeline.singleStep(), 1000);
        QCOMPARE(timeline.pageStep(), 10000);
        QCOMPARE(timeline.minimumHeight(), 76);
        QCOMPARE(timeline.focusPolicy(), Qt::StrongFocus);
        QCOMPARE(timeline.accessibleName(),
                 QStringLiteral("Звуковая волна и позиция воспроизведения"));
        QCOMPARE(timeline.toolTip(),
                 QStringLiteral("Нажмите на волну или перетащите бегунок для перемотки"));
        QVERIFY(timeline.audioFile().isEmpty());
        QVERIFY(!timeline.isLoading());
    }

    void decodesPeaks_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QStringList>("output");
        // The count is the duration in 10 ms buckets of 480 samples: 5 s gives 500, and 0.105 s is
        // 5040 samples, or 10.5 buckets, hence 11. A 440 Hz tone has over four periods in a
        // bucket, so a bucket's peak comes close to the amplitude. In the last row volume=16 lifts
        // 0.125 to 2.0 before the cut.
        QTest::addColumn<int>("count");
        QTest::addColumn<double>("level");

        // lavfi's sine has an amplitude of 1/8.
        QTest::newRow("5 s wav") << "five.wav"
                                 << "sine=frequency=440:duration=5"
                                 << QStringList{"-c:a", "pcm_f32le"} << 500 << 0.125;
        QTest::newRow("5 s opus") << "five.opus"
                                  << "sine=frequency=440:duration=5"
                                  << QStringList{"-c:a", "libopus"} << 500 << 0.125;
        // Sample rate and channel count differ from the 48 kHz mono that the decoder asks for, yet
        // the level must come through unchanged.
        QTest::newRow("44.1 kHz stereo resampled")
            << "stereo.wav"
            << "sine=frequency=300:duration=2:sample_rate=44100"
            << QStringList{"-ac", "2", "-c:a", "pcm_s16le"} << 200 << 0.125;
        // Part of a bucket at the end still counts.
        QTest::newRow("partial last bucket") << "short.wav"
                                             << "sine=frequency=440:duration=0.105"
                                             << QStringList{"-c:a", "pcm_f32le"} << 11 << 0.125;
        // Over full scale is cut to 1.
        QTest::newRow("clipped") << "loud.wav"
                                 << "sine=frequency=440:duration=1"
                                 << QStringList{"-af", "volume=16", "-c:a", "pcm_f32le"} << 100
                                 << 1.0;
    }

    void decodesPeaks()
    {
        QFETCH(QString, name);
        QFETCH(QString, source);
        QFETCH(QStringList, output);
        QFETCH(int, count);
        QFETCH(double, level);

        const QString path = makeAudio(name, source, output);
        QVERIFY(!path.isEmpty());
        auto timeline = makeTimeline();
        QSignalSpy ready(timeline.get(), &WaveformTimeline::waveformReady);
        timeline->setAudioFile(path);
        // setAudioFile returns before the decode is done. The list stays empty and isLoading()
        // true until the result arrives through the event loop that wait() runs.
        QVERIFY(timeline->isLoading());
        QVERIFY(timeline->waveform().isEmpty());
        QVERIFY(ready.wait(kDecodeTimeoutMs));
        QCOMPARE(ready.size(), 1);
        QCOMPARE(ready.first().first().toBool(), true);
        QVERIFY(!timeline->isLoading());

        const QList<float>& peaks = timeline->waveform();
        QCOMPARE(peaks.size(), count);
        // Codec delay and filter ramps touch the edges; the middle must be steady.
        for (qsizetype i = 2; i < peaks.size() - 2; ++i) {
            if (std::abs(peaks[i] - level) > 0.02)
                QFAIL(qPrintable(
                    QStringLiteral("peak %1 is %2, expected %3").arg(i).arg(peaks[i]).arg(level)));
        }
        // The edge peaks skipped above must still lie within the range, whatever the codec did to
        // them.
        for (float peak : peaks)
            QVERIFY(peak >= 0 && peak <= 1);
    }

    // One hour at 48 kHz is 360,000 buckets of 480: halved twice, 90,000 remain.
    // A burst of 0.5 s in the middle must survive the merging as the loudest peak.
    void longRecordingStaysBounded()
    {
        // The single quotes keep the commas of the expression from ending the filter. At 8 kHz and
        // 8 bits an hour takes about 29 MB, and the decode resamples it to 48 kHz.
        const QString path = makeAudio(
            QStringLiteral("hour.wav"),
            QStringLiteral("aevalsrc='if(between(t,1800,1800.5),0.9,0.1)*sin(2*PI*440*t)':"
                           "s=8000:d=3600"),
            {QStringLiteral("-c:a"), QStringLiteral("pcm_u8")});
        QVERIFY(!path.isEmpty());
        auto timeline = makeTimeline();
        QSignalSpy ready(timeline.get(), &WaveformTimeline::waveformReady);
        timeline->setAudioFile(path);
        QVERIFY(ready.wait(kDecodeTimeoutMs * 2));
        QCOMPARE(ready.first().first().toBool(), true);

        const QList<float>& peaks = timeline->waveform();
        // The first check is the general bound on the list, the second the result for this length:
        // 360,000 halves to 180,000, still above the bound, and then to 90,000.
        QVERIFY2(peaks.size() >= 50000 && peaks.size() <= 100000,
                 qPrintable(QString::number(peaks.size())));
        QVERIFY2(std::abs(peaks.size() - 90000) <= 2, qPrintable(QString::number(peaks.size())));

        const auto loudest = std::max_element(peaks.begin(), peaks.end());
        QVERIFY2(*loudest > 0.85f, qPrintable(QString::number(*loudest)));
        // 1800 s of 3600 s: the middle of the list, 1920 samples (40 ms) per peak.
        const qsizetype at = loudest - peaks.begin();
        // max_element returns the first of equal peaks, so the start of the burst is expected:
        // 1800 s at 25 peaks per second is 45,000.
        QVERIFY2(std::abs(at - 45000) <= 2, qPrintable(QString::number(at)));
        const qsizetype loud =
            std::count_if(peaks.begin(), peaks.end(), [](float p) { return p > 0.5f; });
        // 0.5 s at 25 peaks per second is 12.5 peaks, and a burst that starts or ends inside a
        // peak's span touches one more.
        QVERIFY2(loud >= 12 && loud <= 14, qPrintable(QString::number(loud)));
        // Peak 10,000 lies at 400 s, far from the burst. It must keep the quiet level of 0.1, so
        // merging may not add up the peaks it joins.
        QVERIFY(std::abs(peaks[10000] - 0.1f) < 0.02f);
    }

    // A long file is decoded in parts side by side; where they join, no bucket
    // may be lost, doubled or shifted. The level steps every second, so a
    // misplaced join moves a step off its bucket. 44.1 kHz MP3: a seek
    // and a resampler in every part.
    void partsJoinAsOneDecode()
    {
        if (QThread::idealThreadCount() < 2)
            QSKIP("one core: the file is decoded in one part");
        // The amplitude climbs from 0.1 to 0.8 in steps of a second and then starts again. A 441
        // Hz tone crosses zero at each whole second, so a step causes no jump in the signal
        // itself.
        const QString path = makeAudio(
            QStringLiteral("steps.mp3"),
            QStringLiteral("aevalsrc='(1+mod(floor(t),8))/10*sin(2*PI*441*t)':s=44100:d=150"),
            {QStringLiteral("-c:a"), QStringLiteral("libmp3lame"), QStringLiteral("-b:a"),
             QStringLiteral("192k")});
        QVERIFY(!path.isEmpty());
        const QString real = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
        QVERIFY(!real.isEmpty());
        // Logs the decoder's calls while the real program does the work. exec replaces the shell,
        // so exit status and signals are those of ffmpeg, and the quoted "$@" hands on each
        // argument unchanged.
        const QString wrapper = makeFakeFfmpeg(QStringLiteral("parts-ffmpeg"),
                                               QStringLiteral("exec '%1' \"$@\"\n").arg(real));
        qputenv("TEMBREL_FFMPEG", wrapper.toLocal8Bit());

        auto timeline = makeTimeline();
        QSignalSpy ready(timeline.get(), &WaveformTimeline::waveformReady);
        timeline->setAudioFile(path);
        QVERIFY(ready.wait(kDecodeTimeoutMs));
        QCOMPARE(ready.first().first().toBool(), true);
        QVERIFY2(invocations(wrapper).size() >= 2, "the file was decoded in one part");

        // 150 s in 10 ms buckets; a seek into resampled audio may give the
        // last part a sample more than one decode has.
        const QList<float>& peaks = timeline->waveform();
        QVERIFY2(std::abs(peaks.size() - 15000) <= 1, qPrintable(QString::number(peaks.size())));
        constexpr int kBucketsPerSecond = 100;
        for (qsizetype i = 0; i < peaks.size(); ++i) {
            // The codec's edges; a bucket on either side of every step is
            // checked, so a join a bucket off fails.
            if (i < kBucketsPerSecond || i >= 15000 - kBucketsPerSecond)
                continue;
            // Bucket 250 lies in second 2 and expects 0.3; bucket 800 lies in second 8, where the
            // cycle restarts, and expects 0.1. A bucket shifted across a step would show the
            // neighbouring level, at least 0.1 away and well over the 0.04 allowed.
            const double level = double(1 + (i / kBucketsPerSecond) % 8) / 10.0;
            // MP3 keeps a tenth-step level within a few per cent.
            if (std::abs(peaks[i] - level) > 0.04)
                QFAIL(qPrintable(
                    QStringLiteral("peak %1 is %2, expected %3").arg(i).arg(peaks[i]).arg(level)));
        }
    }

    void exactArguments()
    {
        // 9600 bytes are 4800 samples of 16 bits, or 10 buckets of 480, and zeros give peaks of 0.
        // The script reads no input, so the file named below need not exist.
        const QString fake = makeFakeFfmpeg(QStringLiteral("args-ffmpeg"),
                                            QStringLiteral("head -c 9600 /dev/zero\n"));
        qputenv("TEMBREL_FFMPEG", fake.toLocal8Bit());
        const QString path = dataDir() + QStringLiteral("/any file.opus");
        auto timeline = makeTimeline();
        QSignalSpy ready(timeline.get(), &WaveformTimeline::waveformReady);
        timeline->setAudioFile(path);
        QVERIFY(ready.wait(kDecodeTimeoutMs));
        QCOMPARE(ready.first().first().toBool(), true);
        QCOMPARE(timeline->waveform(), QList<float>(10, 0.0f));

        const QStringList calls = invocations(fake);
        QCOMPARE(calls.size(), 1);
        // The comparison covers the order too, which matters to ffmpeg: per-file options before -i
        // belong to the input, those after it to the output. The path contains a space and must
        // still arrive as one argument.
        const QStringList expected = {
            "-hide_banner",
            "-loglevel",
            "error",
            "-nostdin",
            "-i",
            path,
            "-map",
            "0:a:0",
            "-vn",
            "-af",
            "aformat=sample_fmts=flt:sample_rates=48000:channel_layouts=mono",
            "-c:a",
            "pcm_s16le",
            "-flush_packets",
            "0",
            "-f",
            "s16le",
            "pipe:1"};
        QCOMPARE(calls.first().split(QLatin1Char('\n'), Qt::SkipEmptyParts), expected);
    }

    // A relative name must never reach ffmpeg as something it could read as an
    // option or a protocol.
    void relativePathIsMadeAbsolute()
    {
        const QString fake = makeFakeFfmpeg(QStringLiteral("relative-ffmpeg"),
                                            QStringLiteral("head -c 4 /dev/zero\n"));
        qputenv("TEMBREL_FFMPEG", fake.toLocal8Bit());
        auto timeline = makeTimeline();
        QSignalSpy ready(timeline.get(), &WaveformTimeline::waveformReady);
        // A file called -i is a hard case: passed on as it is, ffmpeg could take it for another
        // input option.
        timeline->setAudioFile(QStringLiteral("-i"));
        QVERIFY(ready.wait(kDecodeTimeoutMs));
        const QStringList args =
            invocations(fake).value(0).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Four arguments come before -i, so the path is at index 5. value() gives an empty string
        // for an absent entry, so a script that was not run fails the comparison cleanly.
        QCOMPARE(args.value(4), QStringLiteral("-i"));
        QCOMPARE(args.value(5), QDir::current().absoluteFilePath(QStringLiteral("-i")));
    }

    void unavailable_data()
    {
        QTest::addColumn<QString>("kind");
        // This kind keeps the default path and the real ffmpeg, so it needs no branch in
        // unavailable().
        QTest::newRow("missing file") << "missing";
        QTest::newRow("not audio") << "text";
        QTest::newRow("video without audio") << "video";
        QTest::newRow("ffmpeg not found") << "no ffmpeg";
        QTest::newRow("output then exit 3") << "exit code";
        QTest::newRow("output then crash") << "crash";
        QTest::newRow("exit 0 without output") << "empty";
    }

    void unavailable()
    {
        QFETCH(QString, kind);
        QString path = dataDir() + QStringLiteral("/missing.opus");
        if (kind == QLatin1String("text")) {
            QDir().mkpath(dataDir());
            path = dataDir() + QStringLiteral("/notes.opus");
            // The file closes at the end of this branch, so its text is on disk before the decode
            // starts.
            QFile text(path);
            QVERIFY(text.open(QIODevice::WriteOnly));
            text.write("это не звук\n");
        } else if (kind == QLatin1String("video")) {
            // The recording is valid but has no audio stream, so -map 0:a:0 finds nothing to
            // select.
            path =
                makeAudio(QStringLiteral("picture.mkv"), QStringLiteral("color=c=red:s=32x32:d=1"),
                          {QStringLiteral("-c:v"), QStringLiteral("ffv1")});
            QVERIFY(!path.isEmpty());
        } else if (kind == QLatin1String("no ffmpeg")) {
            qputenv("TEMBREL_FFMPEG", (test::testRoot() + "/no-such-ffmpeg").toLocal8Bit());
        } else if (kind == QLatin1String("exit code")) {
            // 96,000 bytes would make 100 full buckets. They must be thrown away, because the exit
            // code decides and not the amount of data received.
            qputenv("TEMBREL_FFMPEG",
                    makeFakeFfmpeg("exit3", "head -c 96000 /dev/zero\nexit 3\n").toLocal8Bit());
        } else if (kind == QLatin1String("crash")) {
            // The shell sends the signal to itself, so the process ends by a crash instead of
            // returning an exit code.
            qputenv(
                "TEMBREL_FFMPEG",
                makeFakeFfmpeg("crash", "head -c 96000 /dev/zero\nkill -SEGV $$\n").toLocal8Bit());
        } else if (kind == QLatin1String("empty")) {
            qputenv("TEMBREL_FFMPEG", makeFakeFfmpeg("empty", "exit 0\n").toLocal8Bit());
        }

        auto timeline = makeTimeline();
        QSignalSpy ready(timeline.get(), &WaveformTimeline::waveformReady);
        timeline->setAudioFile(path);
        QVERIFY(ready.wait(kDecodeTimeoutMs));
        // Failure uses the same signal as success, sent once with false. The path is kept, so the
        // widget still tells which file it could not show.
        QCOMPARE(ready.size(), 1);
        QCOMPARE(ready.first().first().toBool(), false);
        QVERIFY(!timeline->isLoading());
        QVERIFY(timeline->waveform().isEmpty());
        QCOMPARE(timeline->audioFile(), path);
    }

    void samePathDecodesOnce()
    {
        const QString fake = makeFakeFfmpeg(QStringLiteral("once-ffmpeg"),
                                            QStringLiteral("head -c 9600 /dev/zero\n"));
        qputenv("TEMBREL_FFMPEG", fake.toLocal8Bit());
        const QString path = dataDir() + QStringLiteral("/once.opus");
        auto timeline = makeTimeline();
        QSignalSpy ready(timeline.get(), &WaveformTimeline::waveformReady);
        // The second call comes before the first decode has reported, the third after it has.
        // Neither may start another one.
        timeline->setAudioFile(path);
        timeline->setAudioFile(path);
        QVERIFY(ready.wait(kDecodeTimeoutMs));
        timeline->setAudioFile(path);
        // Decoder threads are children of the widget and go away once finished. Waiting until none
        // is left gives an unwanted decode time to show up in the counts below.
        QTRY_VERIFY(timeline->findChildren<QThread*>().isEmpty());
        QCOMPARE(ready.size(), 1);
        QCOMPARE(invocations(fake).size(), 1);
        QCOMPARE(timeline->waveform().size(), 10);

        // Clearing and choosing it again is a new decode.
        timeline->setAudioFile(QString());
        QVERIFY(timeline->audioFile().isEmpty());
        QVERIFY(timeline->waveform().isEmpty());
        QVERIFY(!timeline->isLoading());
        timeline->setAudioFile(path);
        // wait() looks for a new signal, so the one recorded earlier does not satisfy it.
        QVERIFY(ready.wait(kDecodeTimeoutMs));
        QCOMPARE(invocations(fake).size(), 2);
    }

    // The first file's decode has finished and its result waits in the queue when
    // the second file is chosen: it must be dropped, not shown.
    void staleResultIsDropped()
    {
        const QString first = makeAudio(QStringLiteral("stale-first.wav"),
                                        QStringLiteral("sine=frequency=440:duration=3"),
                                        {QStringLiteral("-c:a"), QStringLiteral("pcm_f32le")});
        const QString second =
            makeAudio(QStringLiteral("five.wav"), QStringLiteral("sine=frequency=440:duration=5"),
                      {QStringLiteral("-c:a"), QStringLiteral("pcm_f32le")});
        auto timeline = makeTimeline();
        QSignalSpy ready(timeline.get(), &WaveformTimeline::waveformReady);
        timeline->setAudioFile(first);
        const QList<QThread*> threads = timeline->findChildren<QThread*>();
        QCOMPARE(threads.size(), 1);
        // QThread::wait() blocks without running the event loop, so the decode ends while its
        // result cannot be delivered yet. That is why no signal may have been recorded at this
        // point.
        QVERIFY(threads.first()->wait(kDecodeTimeoutMs));
        QCOMPARE(ready.size(), 0);

        timeline->setAudioFile(second);
        QVERIFY(timeline->isLoading());
        QVERIFY(timeline->waveform().isEmpty());
        QVERIFY(ready.wait(kDecodeTimeoutMs));
        QTRY_VERIFY(timeline->findChildren<QThread*>().isEmpty());
        QCOMPARE(ready.size(), 1);
        // 500 peaks are the 5 s of the second file; the first, 3 s long, would give 300.
        QCOMPARE(timeline->waveform().size(), 500);
    }

    // A decoder whose ffmpeg hangs is stopped by the next file and by the
    // destructor, and its process does not outlive it.
    void hangingDecoderIsStopped()
    {
        const QString pidFile = test::testRoot() + QStringLiteral("/hang.pid");
        // exec keeps the shell's process id, so the id in the file is that of the sleep that
        // hangs.
        const QString fake =
            makeFakeFfmpeg(QStringLiteral("hang-ffmpeg"),
                           QStringLiteral("echo $$ >> '%1'\nexec sleep 600\n").arg(pidFile));
        qputenv("TEMBREL_FFMPEG", fake.toLocal8Bit());

        auto timeline = makeTimeline();
        QSignalSpy ready(timeline.get(), &WaveformTimeline::waveformReady);
        timeline->setAudioFile(dataDir() + QStringLiteral("/hang-a.opus"));
        // Waits until the first process has really started. Without this the next call could stop
        // the decode before there was a process to end.
        QTRY_COMPARE_WITH_TIMEOUT(lineCount(pidFile), 1, kDecodeTimeoutMs);
        timeline->setAudioFile(dataDir() + QStringLiteral("/hang-b.opus"));
        QTRY_COMPARE_WITH_TIMEOUT(lineCount(pidFile), 2, kDecodeTimeoutMs);
        QVERIFY(timeline->isLoading());
        // The first one ends on its own, the second keeps waiting for output.
        QTRY_COMPARE_WITH_TIMEOUT(timeline->findChildren<QThread*>().size(), 1, kDecodeTimeoutMs);
        // Being replaced is not a failure: neither the stopped decode nor the waiting one may have
        // reported anything.
        QCOMPARE(ready.size(), 0);

        // The destructor must wait for the decoder to end, because the process ids are checked
        // straight after it.
        timeline.reset();
        QFile pids(pidFile);
        QVERIFY(pids.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = pids.readAll().split('\n');
        int checked = 0;
        for (const QByteArray& line : lines) {
            // The newline after the last id leaves an empty piece at the end of the list.
            if (line.trimmed().isEmpty())
                continue;
            const pid_t pid = line.trimmed().toInt();
            QVERIFY(pid > 0);
            // Signal 0 delivers nothing and merely asks whether the process exists. A child that
            // has ended but was not waited for still exists in this sense, so killing it without
            // collecting it fails here.
            QVERIFY2(::kill(pid, 0) != 0, "a decoder's ffmpeg is still running");
            ++checked;
        }
        // Keeps the test from passing because no ids were found in the file.
        QCOMPARE(checked, 2);
    }

    void click_data()
    {
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("value");
        // The value is (x - 12) / 400 * 10000, held to the range: 112 gives 100 / 400 * 10000 =
        // 2500, while 3 would come out negative and gives 0.
        QTest::newRow("left edge of the waveform") << 12 << 0;
        QTest::newRow("right edge of the waveform") << kWidth - 12 << 10000;
        QTest::newRow("left margin clamped") << 3 << 0;
        QTest::newRow("right margin clamped") << kWidth - 1 << 10000;
        QTest::newRow("middle") << 212 << 5000;
        QTest::newRow("a quarter") << 112 << 2500;
    }

    void click()
    {
        QFETCH(int, x);
        QFETCH(int, value);
        auto timeline = makeTimeline();
        timeline->setRange(0, 10000);
        // No row expects 7000, so every click changes the value. It is set before the spy exists
        // and is therefore not counted.
        timeline->setValue(7000);
        timeline->show();
        QVERIFY(QTest::qWaitForWindowExposed(timeline.get()));
        QSignalSpy changed(timeline.get(), &QSlider::valueChanged);
        QTest::mouseClick(timeline.get(), Qt::LeftButton, {}, QPoint(x, kHeight / 2));
        QCOMPARE(timeline->value(), value);
        QCOMPARE(timeline->sliderPosition(), value);
        QCOMPARE(changed.size(), value == 7000 ? 0 : 1);
        QVERIFY(!timeline->isSliderDown());
        QVERIFY(timeline->hasFocus());
    }

    void dragChangesValueOnRelease()
    {
        auto timeline = makeTimeline();
        timeline->setRange(0, 10000);
        timeline->show();
        QVERIFY(QTest::qWaitForWindowExposed(timeline.get()));
        QSignalSpy changed(timeline.get(), &QSlider::valueChanged);
        QSignalSpy moved(timeline.get(), &QSlider::sliderMoved);

        // The press alone brings the slider to the pointer, by the same formula as in click_data:
        // 112 gives 2500.
        QTest::mousePress(timeline.get(), Qt::LeftButton, {}, QPoint(112, 50));
        QVERIFY(timeline->isSliderDown());
        QCOMPARE(timeline->sliderPosition(), 2500);
        QTest::mouseMove(timeline.get(), QPoint(212, 50));
        QCOMPARE(timeline->sliderPosition(), 5000);
        // Grabbed between the two moves, while the position is at x = 212, and checked further
        // down.
        const QImage during = timeline->grab().toImage();
        QTest::mouseMove(timeline.get(), QPoint(312, 50));
        QCOMPARE(timeline->sliderPosition(), 7500);
        QCOMPARE(timeline->value(), 0);
        QCOMPARE(changed.size(), 0);
        // At least one for the press and one for each of the two moves.
        QVERIFY(moved.size() >= 3);
        // The play line follows the drag before the value changes.
        QVERIFY2(near(during.pixelColor(212, 30), kHighlight),
                 qPrintable(describe(during.pixelColor(212, 30))));

        // Released 50 pixels beyond the last move, so the release position itself must count: (362
        // - 12) / 400 * 10000 = 8750.
        QTest::mouseRelease(timeline.get(), Qt::LeftButton, {}, QPoint(362, 50));
        QCOMPARE(timeline->value(), 8750);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().first().toInt(), 8750);
        QVERIFY(!timeline->isSliderDown());
    }

    void emptyRangeLeavesClicksToSlider()
    {
        auto timeline = makeTimeline();
        timeline->show();
        QVERIFY(QTest::qWaitForWindowExposed(timeline.get()));
        // With the range at 0 to 0 there is nowhere to seek, so the press must not take hold of
        // the slider as it does in dragChangesValueOnRelease.
        QTest::mousePress(timeline.get(), Qt::LeftButton, {}, QPoint(300, 50));
        QVERIFY(!timeline->isSliderDown());
        QTest::mouseRelease(timeline.get(), Qt::LeftButton, {}, QPoint(300, 50));
        QCOMPARE(timeline->value(), 0);

        // No handle: the margin above the waveform's left end shows the background.
        const QImage image = timeline->grab().toImage();
        QVERIFY2(near(image.pixelColor(12, 8), kWindow),
                 qPrintable(describe(image.pixelColor(12, 8))));
    }

    void disabledIgnoresClicks()
    {
        auto timeline = makeTimeline();
        timeline->setRange(0, 10000);
        timeline->setValue(1000);
        timeline->setEnabled(false);
        timeline->show();
        QVERIFY(QTest::qWaitForWindowExposed(timeline.get()));
        // On an enabled widget x = 300 would seek to 288 / 400 * 10000 = 7200.
        QTest::mouseClick(timeline.get(), Qt::LeftButton, {}, QPoint(300, 50));
        QCOMPARE(timeline->value(), 1000);
    }

    void keyboardKeepsSliderSteps()
    {
        auto timeline = makeTimeline();
        timeline->setRange(0, 60000);
        timeline->setValue(20000);
        timeline->show();
        QVERIFY(QTest::qWaitForWindowExposed(timeline.get()));
        timeline->setFocus();
        // The right arrow adds a single step of 1000 and Page Up a page step of 10000, as QSlider
        // does by itself; the jump to the pointer applies to the mouse.
        QTest::keyClick(timeline.get(), Qt::Key_Right);
        QCOMPARE(timeline->value(), 21000);
        QTest::keyClick(timeline.get(), Qt::Key_PageUp);
        QCOMPARE(timeline->value(), 31000);
    }

    void renders_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::newRow("enabled") << true;
        QTest::newRow("disabled") << false;
    }

    // Full-scale columns over R's height: played ones in the accent, the rest in Mid.
    void renders()
    {
        QFETCH(bool, enabled);
        const QString path =
            makeAudio(QStringLiteral("loud.wav"), QStringLiteral("sine=frequency=440:duration=1"),
                      {QStringLiteral("-af"), QStringLiteral("volume=16"), QStringLiteral("-c:a"),
                       QStringLiteral("pcm_f32le")});
        const QString quiet =
            makeAudio(QStringLiteral("five.wav"), QStringLiteral("sine=frequency=440:duration=5"),
                      {QStringLiteral("-c:a"), QStringLiteral("pcm_f32le")});
        auto timeline = makeTimeline();
        QSignalSpy ready(timeline.get(), &WaveformTimeline::waveformReady);
        timeline->setRange(0, 1000);
        timeline->setValue(250); // play line at x = 12 + 100
        timeline->setEnabled(enabled);
        timeline->setAudioFile(path);
        QVERIFY(ready.wait(kDecodeTimeoutMs));
        QVERIFY(ready.first().first().toBool());

        const QImage image = timeline->grab().toImage();
        QCOMPARE(image.size(), QSize(kWidth, kHeight));
        // A disabled widget draws the played part in Mid too, so the two rows differ in the accent
        // alone.
        const QColor accent = enabled ? kHighlight : kMid;
        const int centre = 50;
        // R is 76 px high: a full-scale column reaches 34.2 px either side of the centre.
        const int reach = 34;
        auto at = [&](int x, int y) { return image.pixelColor(x, y); };
        // QFAIL returns from this lambda and not from the test: the failure is recorded and the
        // remaining pixels are still checked.
        auto expect = [&](int x, int y, const QColor& colour) {
            if (!near(at(x, y), colour))
                QFAIL(qPrintable(QStringLiteral("pixel (%1, %2) is %3, expected %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(describe(at(x, y)))
                                     .arg(describe(colour))));
        };
        // These columns lie left of the play line at 112. The points at y = 18 and 82 are two
        // pixels inside the column's ends, clear of the antialiased tips.
        for (int x : {20, 60, 100}) {
            expect(x, centre - reach + 2, accent);
            expect(x, centre + reach - 2, accent);
        }
        // These lie right of the play line. y = 13 and y = 86 are still inside R, which spans 12
        // to 87, but beyond the reach of a column.
        for (int x : {130, 250, 400}) {
            expect(x, centre - reach + 2, kMid);
            expect(x, centre + reach - 2, kMid);
            // Outside the column the area is plain Base.
            expect(x, 13, kBase);
            expect(x, kHeight - 14, kBase);
        }
        // Margins are left to the background; the handle sits on R's top edge.
        expect(300, 5, kWindow);
        expect(5, centre, kWindow);
        // The two points lie on either side of R's top edge at y = 12, so the handle must cover
        // both the margin and the area below it.
        expect(112, 8, accent);
        expect(112, 14, accent);

        // A quiet recording's columns are scaled by the exponent: 0.125 reaches about
        // 0.125^0.55 * 76 * 0.45 = 10.1 px.
        timeline->setAudioFile(quiet);
        QVERIFY(ready.wait(kDecodeTimeoutMs));
        const QImage small = timeline->grab().toImage();
        // A linear scale would reach 0.125 * 34.2 = 4.3 px, so Mid at 8 px shows that quiet sound
        // is lifted, and Base at 13 px limits how far.
        if (!near(small.pixelColor(300, centre - 8), kMid) ||
            !near(small.pixelColor(300, centre - 13), kBase))
            QFAIL(qPrintable(QStringLiteral("quiet column: %1 at -8, %2 at -13")
                                 .arg(describe(small.pixelColor(300, centre - 8)),
                                      describe(small.pixelColor(300, centre - 13)))));
    }

    void rendersStateText()
    {
        // No waveform: only the centre line and, somewhere in R, the text's dark pixels.
        auto timeline = makeTimeline();
        const QImage none = timeline->grab().toImage();
        int dark = 0;
        // The loops cover R alone. Glyph edges are blends, so a pixel counts as text when it is
        // closer to black than to the other colours. The threshold asks for some text, without
        // depending on its wording.
        for (int y = 12; y < kHeight - 12; ++y)
            for (int x = 12; x < kWidth - 12; ++x)
                dark += near(none.pixelColor(x, y), kText) ? 1 : 0;
        QVERIFY(dark > 50);
        // This point is two pixels inside R at its left end, where the centre line must be drawn
        // even without a waveform.
        QVERIFY(near(none.pixelColor(14, 50), kMid));
    }
};

QTEST_MAIN(WaveformTimelineTest)

#include "tst_waveformtimeline.moc"
