/*
 * Drives the journal's player through its own buttons and timeline and checks the controls, the
 * position label, the open file and finally the sound that arrives at the sink. One rig with one
 * 20-second tone is built in initTestCase and serves all the tests. They run in the order they are
 * declared and lean on what earlier ones left behind: the selected call, the position, a paused
 * player, an open journal. The player answers asynchronously, so many checks poll with a timeout.
 * Deleting the tone's file comes last because the other tests need it.
 */
#include "tests/journal/journalrig.h"
#include "tests/support/audioanalysis.h"
#include "tests/support/messageboxcloser.h"
#include "tests/support/soundserver.h"
#include "widgets/waveformtimeline.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QMediaPlayer>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QtTest>

#include <cstring>

using tb::Recording;
using tb::WaveformTimeline;
using tb::test::JournalRig;
using tb::test::makeRecording;
using tb::test::makeTone;

namespace {

constexpr int kLoadTimeoutMs = 15000;
constexpr int kLengthMs = 20000;
// The two-part file of the sink test: its start, then the rest at another
// pitch; neither is the other recording's.
constexpr double kStartHz = 660.0;
constexpr double kRestHz = 1000.0;
// Longer than the one-second limits below: a player that jumps ahead by four seconds or more is
// heard at the second pitch.
constexpr int kStartSeconds = 4;
constexpr int kRestSeconds = 16;
constexpr int kMonitorRate = 48000;
// 20 ms, or 960 samples. The first sound is located to within one block, and a block this long
// separates pitches about 50 Hz apart, while the two used here differ by 340 Hz.
constexpr int kBlock = kMonitorRate / 50;
// ffmpeg's sine is at an eighth of full scale.
constexpr double kHeard = 0.04;
// Within this the first sound must arrive (counted in the sink's own samples),
// and the position must still be this near the start: the fault was 9 s to over
// a minute of nothing, then a jump ahead.
constexpr int kFirstSoundDeadlineMs = 1000;
constexpr int kNearStartMs = 1000;

} // namespace

// Playback of the selected call through the private sound server.
class PlaybackTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<JournalRig> rig;
    QString path;

    WaveformTimeline* seek() const
    {
        return rig->journal()->findChild<WaveformTimeline*>(QStringLiteral("playbackSeek"));
    }
    QPushButton* control(const char* name) const { return rig->named(QLatin1String(name)); }
    QString position() const
    {
        return rig->journal()->findChild<QLabel*>(QStringLiteral("playbackPosition"))->text();
    }
    // The order is back, play, pause, forward, timeline. A loaded call that is not playing reads
    // true, true, false, true, true; all false means that nothing can be played.
    QList<bool> controls() const
    {
        return {control("playbackBack")->isEnabled(), control("playbackPlay")->isEnabled(),
                control("playbackPause")->isEnabled(), control("playbackForward")->isEnabled(),
                seek()->isEnabled()};
    }

    // Jumps as the keyboard does: the timeline's value changes and the player follows.
    bool seekTo(int ms)
    {
        seek()->setValue(ms);
        return QTest::qWaitFor([&] { return qAbs(seek()->value() - ms) < 300; }, kLoadTimeoutMs);
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tembrel"));
        QCoreApplication::setApplicationName(QStringLiteral("Tembrel"));
        qputenv("TB_DISABLE_UPDATE_CHECK", "1");
        rig = std::make_unique<JournalRig>(QStringLiteral("playback"));
        path = rig->folder + QStringLiteral("/tone.opus");
        QVERIFY(makeTone(path, kLengthMs / 1000.0));
        rig->insert(makeRecording(QStringLiteral("Тон"), path, QStringLiteral("opus"),
                                  QStringLiteral("ready"), QDateTime::currentDateTimeUtc(),
                                  kLengthMs));
        rig->open();
    }

    void cleanupTestCase() { rig.reset(); }

    void selectingLoadsTheRecording()
    {
        // The test selects no row itself: opening the journal with a single call is expected to
        // select and load it.
        QCOMPARE(rig->currentRow(), 0);
        QVERIFY(control("playbackPlay")->isEnabled());
        QCOMPARE(control("playbackBack")->text().remove(QLatin1Char('&')), QStringLiteral("−10 с"));
        QCOMPARE(control("playbackBack")->toolTip(),
                 QStringLiteral("Перемотать на 10 секунд назад"));
        QCOMPARE(control("playbackForward")->toolTip(),
                 QStringLiteral("Перемотать на 10 секунд вперёд"));
        QVERIFY(!control("playbackPlay")->icon().isNull());
        QCOMPARE(control("playbackPlay")->minimumHeight(), 34);
        // Seeking waits for the player to know the length.
        QTRY_VERIFY_WITH_TIMEOUT(seek()->isEnabled(), kLoadTimeoutMs);
        QCOMPARE(controls(), (QList<bool>{true, true, false, true, true}));
        QVERIFY(qAbs(seek()->maximum() - kLengthMs) < 200);
        QCOMPARE(position(), QStringLiteral("00:00:00 / 00:00:20"));
        QCOMPARE(seek()->audioFile(), path);
        QTRY_VERIFY_WITH_TIMEOUT(!seek()->waveform().isEmpty(), kLoadTimeoutMs);
    }

    void playAndPause()
    {
        control("playbackPlay")->click();
        QTRY_VERIFY_WITH_TIMEOUT(control("playbackPause")->isEnabled(), kLoadTimeoutMs);
        QVERIFY(!control("playbackPlay")->isEnabled());
        // The button states alone could change without any playback; a position past 300 ms shows
        // that time is moving.
        QTRY_VERIFY_WITH_TIMEOUT(seek()->value() > 300, kLoadTimeoutMs);
        control("playbackPause")->click();
        QTRY_VERIFY_WITH_TIMEOUT(control("playbackPlay")->isEnabled(), kLoadTimeoutMs);
        QVERIFY(!control("playbackPause")->isEnabled());
    }

    void jumpsStopAtTheEnds()
    {
        // Ten seconds back from 4 s would be -6 s and must stop at 0; ten forward from 17 s would
        // be 27 s and must stop at the end. The player is left at the end, which the next test
        // starts from.
        QVERIFY(seekTo(4000));
        control("playbackBack")->click();
        QTRY_COMPARE_WITH_TIMEOUT(seek()->value(), 0, kLoadTimeoutMs);
        QTRY_VERIFY(position().startsWith(QStringLiteral("00:00:00 /")));

        QVERIFY(seekTo(kLengthMs - 3000));
        QTRY_COMPARE(position(), QStringLiteral("00:00:17 / 00:00:20"));
        control("playbackForward")->click();
        QTRY_VERIFY_WITH_TIMEOUT(seek()->value() >= seek()->maximum() - 100, kLoadTimeoutMs);
    }

    void playAtTheEndStartsAgain()
    {
        const auto* player =
            rig->journal()->findChild<QMediaPlayer*>(QStringLiteral("playbackPlayer"));
        QVERIFY(player);
        control("playbackPlay")->click();
        // Playing from the end runs out at once; the next press starts over.
        // The button is enabled again only once the player has reported that:
        // it still is right after the press.
        QTRY_VERIFY_WITH_TIMEOUT(player->mediaStatus() == QMediaPlayer::EndOfMedia &&
                                     control("playbackPlay")->isEnabled(),
                                 kLoadTimeoutMs);
        control("playbackPlay")->click();
        QTRY_VERIFY_WITH_TIMEOUT(control("playbackPause")->isEnabled(), kLoadTimeoutMs);
        // A player that went on from the end would stay near 20000; a value between 0 and 5000
        // shows the restart.
        QTRY_VERIFY_WITH_TIMEOUT(seek()->value() > 0 && seek()->value() < 5000, kLoadTimeoutMs);
        control("playbackPause")->click();
        QTRY_VERIFY_WITH_TIMEOUT(control("playbackPlay")->isEnabled(), kLoadTimeoutMs);
    }

    void dragSeeksOnRelease()
    {
        QVERIFY(seekTo(1000));
        WaveformTimeline* timeline = seek();
        const int y = timeline->height() / 2;
        const int right = timeline->width() - 12;
        // Half-way is 10 s and the right edge 20 s, yet the value has to stay at 1000 through the
        // press and the drag; only the release seeks.
        QTest::mousePress(timeline, Qt::LeftButton, {}, QPoint(right / 2, y));
        QTest::mouseMove(timeline, QPoint(right, y));
        // The label previews the time; the player has not moved.
        QVERIFY(position().startsWith(QStringLiteral("00:00:20 /")));
        QCOMPARE(timeline->value(), 1000);
        QTest::qWait(200);
        QCOMPARE(timeline->value(), 1000);
        QTest::mouseMove(timeline, QPoint(right * 3 / 4, y));
        QTest::mouseRelease(timeline, Qt::LeftButton, {}, QPoint(right * 3 / 4, y));
        // Three quarters of 20 s is 15 s; the 600 ms cover the rounding to pixels. The label then
        // reads 14 or 15 s, which the shorter prefix below accepts.
        QTRY_VERIFY_WITH_TIMEOUT(qAbs(timeline->value() - 15000) < 600, kLoadTimeoutMs);
        QTRY_VERIFY(position().startsWith(QStringLiteral("00:00:1")));
    }

    void closingTheJournalPauses()
    {
        control("playbackPlay")->click();
        QTRY_VERIFY_WITH_TIMEOUT(control("playbackPause")->isEnabled(), kLoadTimeoutMs);
        rig->journal()->close();
        QTRY_VERIFY_WITH_TIMEOUT(control("playbackPlay")->isEnabled(), kLoadTimeoutMs);
        rig->named(QStringLiteral("openJournal"))->click();
    }

    void recordingDisablesPlayback()
    {
        rig->select(QStringLiteral("Тон"));
        QTRY_VERIFY_WITH_TIMEOUT(seek()->isEnabled(), kLoadTimeoutMs);
        // Shows that the player has the file open, so that the check after recording starts proves
        // a release and not a file that was never held.
        QVERIFY(tb::test::processHoldsOpen(path));

        rig->named(QStringLiteral("record"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig->rowCount(), 2, kLoadTimeoutMs);
        // The finished call stays drawn but cannot be played.
        QTRY_COMPARE(controls(), (QList<bool>{false, false, false, false, false}));
        QCOMPARE(seek()->audioFile(), path);
        QTRY_VERIFY_WITH_TIMEOUT(!tb::test::processHoldsOpen(path), kLoadTimeoutMs);

        // The call in progress is listed but offers nothing.
        const int live = rig->rowOf(QStringLiteral("Тон")) == 0 ? 1 : 0;
        // Two rows are listed, so the live call is the one that is not the tone, wherever the
        // order puts it.
        rig->table()->selectRow(live);
        QTRY_VERIFY_WITH_TIMEOUT(rig->column(5).at(live) == QStringLiteral("Запись"),
                                 kLoadTimeoutMs);
        rig->table()->selectRow(live);
        for (const char* action : {"export", "recover", "rename", "delete"})
            QVERIFY2(!control(action)->isEnabled(), action);
        QVERIFY(control("openFolder")->isEnabled());
        QCOMPARE(controls(), (QList<bool>{false, false, false, false, false}));
        QVERIFY(seek()->audioFile().isEmpty());
        emit rig->table()->doubleClicked(rig->table()->model()->index(live, 0));
        QCOMPARE(controls(), (QList<bool>{false, false, false, false, false}));

        control("stop")->click();
        // The row is worked out anew at each poll, because the list may be reordered while the
        // call is being finished.
        QTRY_COMPARE_WITH_TIMEOUT(rig->column(5).at(rig->rowOf(QStringLiteral("Тон")) == 0 ? 1 : 0),
                                  QStringLiteral("Готово"), kLoadTimeoutMs);
        // Idle again: the selection is loaded once more.
        rig->select(QStringLiteral("Тон"));
        QTRY_VERIFY_WITH_TIMEOUT(seek()->isEnabled(), kLoadTimeoutMs);
        QVERIFY(control("playbackPlay")->isEnabled());
    }

    // What a listener hears after «Плей»: the sink the player uses, read
    // through its monitor, carries the file's beginning at once.
    void playbackReachesTheSink()
    {
        const QString twoTones = rig->folder + QStringLiteral("/two-tones.opus");
        QProcess ffmpeg;
        // Two sine inputs are joined end to end: concat with n=2, v=0, a=1 takes two segments with
        // no video and one audio stream. The result is 4 s at 660 Hz, then 16 s at 1000 Hz. With
        // -nostdin ffmpeg does not read the keyboard.
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                      QStringLiteral("error"), QStringLiteral("-nostdin"), QStringLiteral("-y"),
                      QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("sine=frequency=%1:sample_rate=48000:duration=%2")
                          .arg(kStartHz)
                          .arg(kStartSeconds),
                      QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("sine=frequency=%1:sample_rate=48000:duration=%2")
                          .arg(kRestHz)
                          .arg(kRestSeconds),
                      QStringLiteral("-filter_complex"), QStringLiteral("concat=n=2:v=0:a=1"),
                      twoTones});
        QVERIFY(ffmpeg.waitForFinished(kLoadTimeoutMs) && ffmpeg.exitCode() == 0);
        rig->insert(makeRecording(QStringLiteral("Два тона"), twoTones, QStringLiteral("opus"),
                                  QStringLiteral("ready"), QDateTime::currentDateTimeUtc(),
                                  (kStartSeconds + kRestSeconds) * 1000));
        rig->refresh();
        rig->select(QStringLiteral("Два тона"));
        // The timeline may still be enabled for the previous call; the file name tells that the
        // new one is loaded.
        QTRY_VERIFY_WITH_TIMEOUT(seek()->isEnabled() && seek()->audioFile() == twoTones,
                                 kLoadTimeoutMs);

        bool ok = false;
        const QString sink = tb::test::SoundServer::shared()
                                 ->pactl({QStringLiteral("get-default-sink")}, &ok)
                                 .trimmed();
        QVERIFY(ok && !sink.isEmpty());
        QProcess monitor;
        // Records the sink's monitor as mono 32-bit floats. The low latency keeps the capture's
        // own buffering from adding much to the measured delay.
        monitor.start(QStringLiteral("parec"),
                      {QStringLiteral("--device=") + sink + QStringLiteral(".monitor"),
                       QStringLiteral("--raw"), QStringLiteral("--format=float32le"),
                       QStringLiteral("--rate=%1").arg(kMonitorRate),
                       QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20")});
        QVERIFY(monitor.waitForStarted());
        QByteArray heard;
        // Counts whole samples; the bytes of a float that has only partly arrived wait for the
        // next read.
        const auto samples = [&heard] { return heard.size() / qsizetype(sizeof(float)); };
        // Collects output for at least forMs, waiting at most 20 ms at a time. heard is only
        // appended to, so sample numbers stay valid between calls.
        const auto read = [&](int forMs) {
            QElapsedTimer wait;
            wait.start();
            while (wait.elapsed() < forMs) {
                monitor.waitForReadyRead(20);
                heard += monitor.readAllStandardOutput();
            }
        };
        // The stream runs before the press, so that the press has a place in it.
        QElapsedTimer clock;
        clock.start();
        // Half a second, 24000 samples, is needed before the press: it proves that the monitor
        // delivers and leaves room for the quarter-second window checked below.
        while (samples() < kMonitorRate / 2 && clock.elapsed() < kLoadTimeoutMs)
            read(50);
        QVERIFY2(samples() >= kMonitorRate / 2, "the monitor sends nothing");
        heard += monitor.readAllStandardOutput();
        // The sample count serves as the clock: what arrives from this index on counts as after
        // the press.
        const qsizetype pressed = samples();
        {
            // The sink is quiet before the press.
            QList<float> before(pressed);
            std::memcpy(before.data(), heard.constData(), size_t(pressed) * sizeof(float));
            // Looks at the last 12000 samples, 250 ms, before the press. Sound left over from an
            // earlier test would otherwise pass for the first sound.
            QVERIFY(tb::test::toneAmplitude(before, kStartHz, pressed - kMonitorRate / 4,
                                            kMonitorRate / 4, kMonitorRate) < kHeard);
        }
        control("playbackPlay")->click();

        qsizetype first = -1;
        int positionAtFirst = -1;
        // Kept across reads, so each block is measured once; an incomplete block at the end is
        // left until more samples arrive.
        qsizetype scanned = pressed;
        clock.restart();
        while (first < 0 && clock.elapsed() < kLoadTimeoutMs) {
            read(50);
            QList<float> audio(samples());
            std::memcpy(audio.data(), heard.constData(), size_t(audio.size()) * sizeof(float));
            for (; scanned + kBlock <= audio.size(); scanned += kBlock) {
                const double start =
                    tb::test::toneAmplitude(audio, kStartHz, scanned, kBlock, kMonitorRate);
                const double rest =
                    tb::test::toneAmplitude(audio, kRestHz, scanned, kBlock, kMonitorRate);
                // Either pitch counts as sound, so that a start in the wrong place is reported as
                // such and not as silence.
                if (start > kHeard || rest > kHeard) {
                    // What sounds first is the file's beginning, not a later part.
                    QVERIFY2(start > rest, qPrintable(QStringLiteral("%1 Hz at %2, %3 Hz at %4")
                                                          .arg(kStartHz)
                                                          .arg(start)
                                                          .arg(kRestHz)
                                                          .arg(rest)));
                    // The start of the block, so the delay may come out up to 20 ms short. Setting
                    // it also ends the outer loop, which the break does not reach.
                    first = scanned;
                    positionAtFirst = seek()->value();
                    break;
                }
            }
        }
        monitor.kill();
        monitor.waitForFinished();
        QVERIFY2(first >= 0, "no sound reached the sink");
        // Multiplied first, to keep the milliseconds: 9600 samples after the press give 9600 *
        // 1000 / 48000 = 200.
        const qint64 delayMs = (first - pressed) * 1000 / kMonitorRate;
        qInfo("first sound in the sink %lld ms after «Плей», position then %d ms",
              static_cast<long long>(delayMs), positionAtFirst);
        QVERIFY2(delayMs < kFirstSoundDeadlineMs, qPrintable(QString::number(delayMs)));
        QVERIFY2(positionAtFirst >= 0 && positionAtFirst < kNearStartMs,
                 qPrintable(QString::number(positionAtFirst)));
        control("playbackPause")->click();
        QTRY_VERIFY_WITH_TIMEOUT(control("playbackPlay")->isEnabled(), kLoadTimeoutMs);
    }

    void deletingTheLoadedRecordingReleasesIt()
    {
        rig->select(QStringLiteral("Тон"));
        QTRY_VERIFY_WITH_TIMEOUT(tb::test::processHoldsOpen(path), kLoadTimeoutMs);
        tb::test::MessageBoxCloser closer;
        // Queued before the click, since a modal message box would keep click() from returning
        // until it is answered.
        closer.queueAnswer(QMessageBox::Yes);
        control("delete")->click();
        // Checked without polling: by the time the click returns, the file has to be gone and the
        // player's handle closed.
        QVERIFY(!QFile::exists(path));
        QVERIFY(!tb::test::processHoldsOpen(path));
        QCOMPARE(rig->rowOf(QStringLiteral("Тон")), -1);
    }
};

QTEST_MAIN(PlaybackTest)
#include "tst_playback.moc"
