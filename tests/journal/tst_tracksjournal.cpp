/*
 * Drives a journal window over calls stored as a mix plus a two-channel file with one side in each
 * channel, then checks what lands on disk by decoding it and asking ffprobe. The binary has two
 * roles: main() runs the tests, or, given the record argument and a data folder, becomes the
 * recorder that the crash test starts and kills. Both tests press buttons by object name and wait
 * for the files that follow. Answers to dialogs and message boxes have to be prepared before the
 * click that brings them up.
 */
#include "core/callfiles.h"
#include "core/marker.h"
#include "library/library.h"
#include "tests/journal/journalrig.h"
#include "tests/support/audioanalysis.h"
#include "tests/support/messageboxcloser.h"
#include "tests/support/soundserver.h"
#include "widgets/waveformtimeline.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QTextEdit>
#include <QtTest>

#include <memory>

using namespace tb;
using namespace tb::test;

namespace {

constexpr int kRecordTimeoutMs = 30000;
// Floor for the smaller of the two growing files. Raw samples pile up faster than Opus, so the wav
// row multiplies it by 16 and waits for 65536 bytes.
constexpr qint64 kEnoughBytes = 4096;
constexpr int kJobTimeoutMs = 60000;
constexpr double kCallHz = 440;
constexpr double kVoiceHz = 1000;

QStringList partFiles(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("*.part")}, QDir::Files, QDir::Name);
}

// Gives 0 unless exactly two part files exist, so a caller waiting for a size above some floor
// cannot be satisfied by one side alone. With two files, of 9000 and 5000 bytes for example, the
// answer is 5000.
qint64 smallestPart(const QString& folder)
{
    const QStringList parts = partFiles(folder);
    qint64 smallest = parts.size() == 2 ? std::numeric_limits<qint64>::max() : 0;
    for (const QString& name : parts)
        smallest = std::min(smallest, QFileInfo(QDir(folder).filePath(name)).size());
    return smallest;
}

// Blocks for up to 30 seconds and returns what ffprobe printed on standard output. The exit code
// is not looked at: a program that fails to start yields an empty string, which channelsOf() turns
// into 0 and chapterStarts() into an empty list, so the comparisons in the tests fail.
QString probe(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("ffprobe"),
                  QStringList{QStringLiteral("-v"), QStringLiteral("error")} + arguments);
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The output options drop both the section wrapper and the key name, leaving a bare number such as
// "2" that toInt() can read.
int channelsOf(const QString& path)
{
    return probe({QStringLiteral("-select_streams"), QStringLiteral("a:0"),
                  QStringLiteral("-show_entries"), QStringLiteral("stream=channels"),
                  QStringLiteral("-of"), QStringLiteral("default=nw=1:nk=1"), path})
        .toInt();
}

QList<double> chapterStarts(const QString& path)
{
    const QJsonArray chapters =
        QJsonDocument::fromJson(probe({QStringLiteral("-show_chapters"), QStringLiteral("-of"),
                                       QStringLiteral("json"), path})
                                    .toUtf8())
            .object()
            .value(QStringLiteral("chapters"))
            .toArray();
    QList<double> starts;
    for (const QJsonValue& chapter : chapters)
        starts << chapter.toObject().value(QStringLiteral("start_time")).toString().toDouble();
    return starts;
}

// The lambda copies both strings because it may run after the caller's arguments are gone. The
// folder goes in through setDirectory() and only the bare name into the line edit. That edit is
// found by the object name used in Qt's own widget dialog; a native dialog has no such child.
// Accepting is queued so that the handler returns before the dialog closes.
void answerSaveDialog(const QString& path, const QString& filter)
{
    whenShown<QFileDialog>([=](QFileDialog* dialog) {
        dialog->selectNameFilter(filter);
        dialog->setDirectory(QFileInfo(path).absolutePath());
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
            ->setText(QFileInfo(path).fileName());
        QMetaObject::invokeMethod(dialog, &QDialog::accept, Qt::QueuedConnection);
    });
}

} // namespace

// The journal's side of a call's two tracks and of its markers, on the
// shared private server with the real ffmpeg.
class TracksJournalTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { tb::test::setProgramIdentity(); }

    // A SIGKILL mid-call leaves both ".part" files; recovery finishes both.
    void killedCallRecoversBothSides_data()
    {
        // The format value has three uses in the test: the rig's name, the audio/format setting
        // and the choice of size floor.
        QTest::addColumn<QString>("format");
        QTest::newRow("opus") << "opus";
        QTest::newRow("wav") << "wav";
    }

    void killedCallRecoversBothSides()
    {
        QFETCH(QString, format);
        auto server = SoundServer::shared();
        QVERIFY(server);
        // Two tones of different pitch stand for the two sides: 440 Hz as the caller and 1000 Hz
        // fed to the microphone sink. Each can then be recognised by frequency in the recovered
        // channels. Both are asked to last 40 seconds, longer than the 30 second limit on waiting
        // for the parts to grow.
        ToneSpec call;
        call.frequency = kCallHz;
        call.amplitude = 0.3;
        call.seconds = 40;
        const std::unique_ptr<QProcess> caller = server->playTone(call);
        ToneSpec voice;
        voice.sink = QLatin1String(SoundServer::kMicFeed);
        voice.frequency = kVoiceHz;
        voice.amplitude = 0.3;
        voice.seconds = 40;
        voice.applicationName = QStringLiteral("Голос");
        const std::unique_ptr<QProcess> speaker = server->playTone(voice);
        QVERIFY(caller && speaker);

        auto rig = std::make_unique<JournalRig>(QStringLiteral("sides-crash-") + format);
        {
            // The recorder is another process and cannot see settings held in this one's memory,
            // so sync() writes them out before it starts.
            QSettings store;
            store.setValue(QStringLiteral("audio/format"), format);
            store.setValue(QStringLiteral("audio/separateTracks"), true);
            store.setValue(QStringLiteral("microphone/enabled"), true);
            store.sync();
        }
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Starts this same executable again; with the argument and the folder argc is 3, which
        // sends main() into recordUntilKilled().
        child.start(QCoreApplication::applicationFilePath(),
                    {QLatin1String(tb::test::kRecordUntilKilledArgument), rig->dataDir});
        QVERIFY(child.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(smallestPart(rig->folder) >
                                     kEnoughBytes * (format == "wav" ? 16 : 1),
                                 kRecordTimeoutMs);
        // Lets recording run on past the size floor, so the recovered files have more than the
        // bare minimum of sound to measure.
        QTest::qWait(1500);
        // On Unix kill() sends SIGKILL, which cannot be handled, so the recorder gets no chance to
        // close or rename its files.
        child.kill();
        QVERIFY(child.waitForFinished());
        for (QProcess* player : {caller.get(), speaker.get()}) {
            player->kill();
            player->waitForFinished();
        }

        QStringList parts = partFiles(rig->folder);
        QCOMPARE(parts.size(), 2);
        // The listing is sorted by name, which does not say which file is the mix. After the swap
        // index 0 is the mix and index 1 the two-sided file, and the next comparison proves that
        // their names belong together.
        if (parts.at(0).contains(QLatin1String(kTracksInfix)))
            parts.swapItemsAt(0, 1);
        const QString part = QDir(rig->folder).filePath(parts.at(0));
        QCOMPARE(QDir(rig->folder).filePath(parts.at(1)), tracksPathFor(part));
        // Recovery is expected to drop the part suffix and keep the rest of the name, so both
        // final paths are derived from the mix's part.
        QString finalPath = part;
        finalPath.chop(int(qstrlen(kPartSuffix)));
        const QString tracks = tracksPathFor(finalPath);

        rig->open();
        QCOMPARE(rig->rowCount(), 1);
        MessageBoxCloser closer;
        rig->named(QStringLiteral("recover"))->click();
        // Three conditions together mean the job is over: the two-sided file has its final name,
        // no part is left, and the cancel button is hidden again.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(tracks) && partFiles(rig->folder).isEmpty() &&
                                     !rig->named(QStringLiteral("cancelExport"))->isVisible(),
                                 kJobTimeoutMs);
        QVERIFY2(closer.boxes.isEmpty(),
                 qPrintable(closer.boxes.isEmpty() ? QString() : closer.boxes.at(0).text));
        QCOMPARE(rig->column(5), QStringList{QStringLiteral("Готово")});
        QVERIFY(QFileInfo::exists(finalPath));
        QVERIFY2(
            rig->details()->toPlainText().contains(QStringLiteral("Стороны раздельно: ") + tracks),
            qPrintable(rig->details()->toPlainText()));

        // What the crash kept: each side in its own channel, as long as the mix.
        QCOMPARE(channelsOf(tracks), 2);
        const QList<float> mix = decodeAudio(finalPath);
        const QList<float> left = decodeChannel(tracks, 0);
        const QList<float> right = decodeChannel(tracks, 1);
        QVERIFY(mix.size() > kEngineRate);
        // Lengths may differ by less than half of kEngineRate samples, since the two files were
        // cut off by the kill and need not end at the same sample.
        QVERIFY2(qAbs(left.size() - mix.size()) < kEngineRate / 2,
                 qPrintable(QStringLiteral("%1 vs %2").arg(left.size()).arg(mix.size())));
        // The expected tone comes first and the unwanted one second, so the arguments swap between
        // the channels: the voice belongs on the left, the caller on the right.
        const ToneWindows leftSide = toneWindows(left, kVoiceHz, kCallHz, 0.15);
        const ToneWindows rightSide = toneWindows(right, kCallHz, kVoiceHz, 0.15);
        const QString levels = QStringLiteral("left %1 windows %2/%3, right %4 windows %5/%6")
                                   .arg(leftSide.windows)
                                   .arg(leftSide.present)
                                   .arg(leftSide.other)
                                   .arg(rightSide.windows)
                                   .arg(rightSide.present)
                                   .arg(rightSide.other);
        // A tenth of a second of each side at least, and the other side not in it.
        QVERIFY2(leftSide.windows >= 5 && rightSide.windows >= 5, qPrintable(levels));
        // Leakage is judged relative to the expected tone. With a present level of 0.3 the other
        // side has to stay below 0.015.
        QVERIFY2(leftSide.other < 0.05 * leftSide.present &&
                     rightSide.other < 0.05 * rightSide.present,
                 qPrintable(levels));

        // Deleted with its call.
        closer.queueAnswer(QMessageBox::Yes);
        rig->named(QStringLiteral("delete"))->click();
        QTRY_COMPARE(rig->rowCount(), 0);
        QVERIFY(!QFileInfo::exists(finalPath));
        QVERIFY(!QFileInfo::exists(tracks));
    }

    // Markers in the details, as ticks that seek, renamed, deleted, and
    // carried into an export as chapters; the sides exported apart.
    void markersAndSidesInTheJournal()
    {
        JournalRig rig(QStringLiteral("markers"));
        const QString path = rig.folder + QStringLiteral("/2026-12-19_10-00-00_1b4e28ba.opus");
        QVERIFY(makeTone(path, 6, {QStringLiteral("-c:a"), QStringLiteral("libopus")}));
        const QString tracks = tracksPathFor(path);
        QVERIFY(makeTone(tracks, 6,
                         {QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:a"),
                          QStringLiteral("libopus")}));
        Recording rec =
            makeRecording(QStringLiteral("С отметками"), path, QStringLiteral("opus"),
                          QStringLiteral("ready"), QDateTime::currentDateTimeUtc(), 6000);
        // The row has to declare its second file itself, because this call was written by hand and
        // not by the recorder.
        rec.details.insert(QStringLiteral("tracks"), true);
        rig.insert(rec);
        rig.addEvent(rec.id, QStringLiteral("marker"),
                     QJsonObject{{QStringLiteral("positionMs"), 1500},
                                 {QStringLiteral("text"), QStringLiteral("Начало")}});
        // The empty text checks the form without a dash. Times are cut to whole seconds and not
        // rounded: 1500 ms shows as 00:00:01 and 4200 ms as 00:00:04.
        rig.addEvent(
            rec.id, QStringLiteral("marker"),
            QJsonObject{{QStringLiteral("positionMs"), 4200}, {QStringLiteral("text"), QString()}});
        rig.open();

        const QString details = rig.details()->toPlainText();
        QVERIFY2(details.contains(QStringLiteral(" · Отметка 00:00:01 — Начало")),
                 qPrintable(details));
        QVERIFY2(details.contains(QStringLiteral(" · Отметка 00:00:04\n")) ||
                     details.endsWith(QStringLiteral(" · Отметка 00:00:04")),
                 qPrintable(details));
        QVERIFY(details.contains(QStringLiteral("Стороны раздельно: ") + tracks));
        auto* list = rig.widget<QListWidget>(QStringLiteral("markers"));
        QVERIFY(list);
        QCOMPARE(list->count(), 2);
        QCOMPARE(list->item(0)->text(), QStringLiteral("00:00:01 — Начало"));

        auto* seek = rig.journal()->findChild<WaveformTimeline*>(QStringLiteral("playbackSeek"));
        QCOMPARE(seek->markers(), (QList<qint64>{1500, 4200}));
        // The timeline must know the length of the six second file before a click can be mapped to
        // a time; a maximum above 5000 also leaves room for the marker at 4200.
        QTRY_VERIFY_WITH_TIMEOUT(seek->isEnabled() && seek->maximum() > 5000, kJobTimeoutMs);
        // A click on the second tick's head goes to its marker.
        QTest::mouseClick(seek, Qt::LeftButton, {}, QPoint(int(std::lround(seek->markerX(1))), 14));
        // The exact value shows that the click snapped to the marker, as a pixel alone would
        // seldom map to precisely 4200 ms. The list selection follows it, which is what the rename
        // below acts on.
        QCOMPARE(seek->value(), 4200);
        QCOMPARE(list->currentRow(), 1);
        QVERIFY(rig.named(QStringLiteral("renameMarker"))->isEnabled());

        whenShown<QInputDialog>([](QInputDialog* dialog) {
            dialog->setTextValue(QStringLiteral("Вопросы"));
            QMetaObject::invokeMethod(dialog, &QDialog::accept, Qt::QueuedConnection);
        });
        rig.named(QStringLiteral("renameMarker"))->click();
        QTRY_COMPARE(list->item(1)->text(), QStringLiteral("00:00:04 — Вопросы"));
        // Removing the first row leaves the renamed marker as the sole one, so the database and
        // chapter checks below have a single known answer.
        list->setCurrentRow(0);
        rig.named(QStringLiteral("deleteMarker"))->click();
        QCOMPARE(list->count(), 1);
        QCOMPARE(seek->markers(), QList<qint64>{4200});
        {
            // A second Library on the same file reads what was stored, independent of what the
            // window shows.
            Library library(QDir(rig.dataDir).filePath(QStringLiteral("library.sqlite3")));
            const QList<Marker> stored = library.markers(rec.id);
            QCOMPARE(stored.size(), 1);
            QCOMPARE(stored.at(0).text, QStringLiteral("Вопросы"));
            QCOMPARE(stored.at(0).positionMs, 4200);
        }

        MessageBoxCloser closer;
        const QString mp3 = QDir(rig.folder).filePath(QStringLiteral("export/with-marks.mp3"));
        QDir().mkpath(QFileInfo(mp3).absolutePath());
        answerSaveDialog(mp3, QStringLiteral("MP3 (*.mp3)"));
        rig.named(QStringLiteral("export"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(mp3) &&
                                     !rig.named(QStringLiteral("cancelExport"))->isVisible(),
                                 kJobTimeoutMs);
        const QList<double> starts = chapterStarts(mp3);
        QCOMPARE(starts.size(), 1);
        // Chapters are in seconds, so the marker at 4200 ms must come back as 4.2, within 2 ms.
        QVERIFY2(qAbs(starts.at(0) - 4.2) < 0.002, qPrintable(QString::number(starts.at(0))));
        QCOMPARE(channelsOf(mp3), 1);

        const QString sides = QDir(rig.folder).filePath(QStringLiteral("export/sides.opus"));
        answerSaveDialog(sides, QStringLiteral("Обе стороны раздельно (стерео) — Opus (*.opus)"));
        rig.named(QStringLiteral("export"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(sides) &&
                                     !rig.named(QStringLiteral("cancelExport"))->isVisible(),
                                 kJobTimeoutMs);
        QVERIFY2(closer.boxes.isEmpty(),
                 qPrintable(closer.boxes.isEmpty() ? QString() : closer.boxes.at(0).text));
        QCOMPARE(channelsOf(sides), 2);
        QCOMPARE(chapterStarts(sides).size(), 1);
    }
};

// The program identity is set before the branch, so the recorder and the tests run under the same
// one. The recorder role returns before a test object exists.
int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    tb::test::setProgramIdentity();
    if (argc == 3 && qstrcmp(argv[1], tb::test::kRecordUntilKilledArgument) == 0)
        return tb::test::recordUntilKilled(QString::fromLocal8Bit(argv[2]));
    TracksJournalTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tracksjournal.moc"
