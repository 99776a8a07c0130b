/*
 * Drives recordings from start to end and checks what the user sees, what the library holds and
 * what the finished audio contains. Two tones, one for the call and one for the microphone, play
 * for the whole run, and each test makes its own settings, data directory and rig. The usual path
 * is to save settings, build the rig, press a control, wait for the status text to change, and
 * then compare the stored row with the file. While a recording runs its path ends in .part;
 * success removes the suffix and failure leaves it. Helpers outside the window kill the encoder or
 * break the library to force the failures.
 */
#include "app/windowlaunch.h"
#include "core/texthelpers.h"
#include "tests/support/audioanalysis.h"
#include "tests/support/messageboxcloser.h"
#include "tests/support/soundserver.h"
#include "tests/window/windowrig.h"

#include <QAction>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSystemTrayIcon>
#include <QTimeZone>
#include <QTimer>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

using namespace tb;
using namespace tb::test;

namespace {

constexpr int kStartMs = 20000;
constexpr int kStopMs = 30000;
// Far below the 0.3 at which the tones are played: a tone may come out fifteen times weaker and
// still count as present.
constexpr double kToneFloor = 0.02;

const QString kRecording = QStringLiteral("● Записываем");
const QString kIdle = QStringLiteral("Готов к записи");

// "a.opus.part" becomes "a.opus"; a path without the suffix comes back unchanged.
QString withoutPart(const QString& path)
{
    return path.endsWith(QStringLiteral(".part")) ? path.left(path.size() - 5) : path;
}

// The encoder's ffmpeg, a child of this process.
pid_t encoderChild()
{
    // Processes are the entries of /proc with a numeric name; the others are skipped below.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool numeric = false;
        const pid_t pid = entry.toInt(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // A process may end between the listing and this open, which is no reason to stop
        // searching.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The name stands in parentheses and may itself contain one, so the end is searched for
        // from the right.
        const qsizetype close = text.lastIndexOf(')');
        const QByteArray name = text.mid(text.indexOf('(') + 1, close - text.indexOf('(') - 1);
        // Skipping ") " leaves the state as field 0 and the parent's pid as field 1. For "812
        // (ffmpeg) S 790 ..." the fields begin with "S" and "790", and 790 is compared with this
        // process.
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (name == "ffmpeg" && fields.size() > 1 && fields.at(1).toInt() == getpid())
            return pid;
    }
    // Callers must check for 0 before sending a signal: kill() with pid 0 signals the whole
    // process group, this test included.
    return 0;
}

// Breaks a library that a window has open, through a second connection of its own. Gives false if
// the database does not open or either table cannot be dropped.
bool dropRecordings(const QString& dataDir)
{
    const QString name = QStringLiteral("dropper");
    bool ok = false;
    {
        // The inner block ends the life of this handle before removeDatabase, which must not be
        // called while a handle to the connection still exists.
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        database.setDatabaseName(libraryPath(dataDir));
        // The queries are temporaries, gone by the end of the statement, so none is still active
        // when the connection closes.
        ok = database.open() && QSqlQuery(database).exec(QStringLiteral("DROP TABLE events")) &&
             QSqlQuery(database).exec(QStringLiteral("DROP TABLE recordings"));
        database.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

} // namespace

// Whole recordings driven through the window's buttons, with the real
// recorder thread, ffmpeg and the private sound server.
class WindowRecordingTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<SoundServer> server;
    // Both tones are declared after the server and so are destroyed before it.
    std::unique_ptr<QProcess> callTone;
    std::unique_ptr<QProcess> micTone;
    int dataCounter = 0;

    // The number goes up before use: rec1, rec2 and so on. With a directory of its own, a test can
    // take row 0 as the recording it has just made.
    QString freshDataDir() { return dataDirFor(QStringLiteral("rec%1").arg(++dataCounter)); }

    // Gives false if the recording state is not reached in time. The wait runs the event loop,
    // which the window needs to receive the recorder's reports.
    static bool startAndWait(WindowRig& rig)
    {
        rig.record->click();
        return QTest::qWaitFor([&] { return rig.statusText() == kRecording; }, kStartMs);
    }

    // Compares as text, which works because the fields have a fixed width: "00:00:10" sorts after
    // "00:00:09". It asks for at least the given time, since the display may pass a value between
    // two polls.
    static bool waitDuration(WindowRig& rig, const QString& text)
    {
        return QTest::qWaitFor([&] { return rig.timer->text() >= text; }, kStartMs);
    }

private slots:
    void initTestCase()
    {
        initWindowTestProcess();
        server = SoundServer::shared();
        QVERIFY(server);
        ToneSpec call;
        // The two sides get different frequencies, 440 and 1000, so that each can be found on its
        // own in the mixed file.
        call.frequency = 440;
        call.amplitude = 0.3;
        // One pair of tones serves all the tests here, hence the long playing time.
        call.seconds = 900;
        callTone = server->playTone(call);
        ToneSpec mic;
        mic.sink = QLatin1String(SoundServer::kMicFeed);
        mic.frequency = 1000;
        mic.amplitude = 0.3;
        mic.seconds = 900;
        mic.applicationName = QStringLiteral("Голос");
        mic.binary = QStringLiteral("voice");
        micTone = server->playTone(mic);
        QVERIFY(callTone && micTone);
    }

    void cleanupTestCase()
    {
        callTone.reset();
        micTone.reset();
    }

    // Follows one successful recording through start, pause, resume and stop, then compares the
    // stored row, its events and the decoded sound with what the window showed.
    void wholeCallWithPause()
    {
        Settings settings = testSettings(QStringLiteral("call"));
        settings.microphoneEnabled = true;
        saveSettings(settings);
        const QString dataDir = freshDataDir();
        WindowRig rig(dataDir);
        TB_VERIFY_RIG(rig);
        rig.window->show();
        // Made before the start, so that a message box at any point of the call is collected; the
        // list must be empty at the end.
        MessageBoxCloser closer;

        // The spaces around the title are there to be trimmed; the stored row is compared without
        // them.
        rig.title->setText(QStringLiteral("  Планёрка  "));
        rig.record->click();
        // Checked without waiting: the click itself must change the status, lock the button and
        // store the row, before the recorder has reported anything.
        QCOMPARE(rig.statusText(), QStringLiteral("Подготовка…"));
        QVERIFY(!rig.record->isEnabled());
        QList<Recording> rows = rig.rows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.at(0).status, RecordingStatus::Starting);
        QCOMPARE(rows.at(0).title, QStringLiteral("Планёрка"));
        const QString id = rows.at(0).id;

        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kRecording, kStartMs);
        QTRY_COMPARE(rig.rows().value(0).status, RecordingStatus::Recording);
        QVERIFY(rig.pause->isEnabled() && rig.stop->isEnabled());
        QVERIFY(!rig.title->isEnabled());
        QVERIFY(!rig.sources->isEnabled());
        // The probe of the folder is gone once the start has passed it.
        QCOMPARE(QDir(settings.directory)
                     .entryList({QStringLiteral(".tembrel-check-*")}, QDir::Files | QDir::Hidden),
                 QStringList());

        // A level above the floor shows that sound is really arriving, one check for each side.
        QTRY_VERIFY_WITH_TIMEOUT(rig.systemLevel->levelDb() > LevelMeter::kFloorDb, kStartMs);
        QTRY_VERIFY_WITH_TIMEOUT(rig.microphoneLevel->levelDb() > LevelMeter::kFloorDb, kStartMs);
        QTRY_VERIFY_WITH_TIMEOUT(
            rig.microphoneLabel->text().startsWith(QStringLiteral("Микрофон: ")), kStartMs);
        QTRY_VERIFY(rig.systemLabel->text().startsWith(QStringLiteral("Источник: ")));
        QVERIFY(waitDuration(rig, QStringLiteral("00:00:02")));
        // The last digit is left open, as the clock goes on between the wait and this line.
        QVERIFY(rig.window->windowTitle().startsWith(QStringLiteral("Планёрка — 00:00:0")));
        // The row follows the live recording.
        QTRY_VERIFY(rig.rows().value(0).durationMs >= 1000);
        // The end time is already stored during the call and not first at the stop.
        QVERIFY(rig.rows().value(0).ended.isValid());

        // Layout changes are posted events. Handling them now settles the geometry before it is
        // remembered for the comparison during the pause.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QRect stopPlace = rig.stop->geometry();
        rig.pause->click();
        QTRY_COMPARE(rig.statusText(), QStringLiteral("На паузе"));
        QCOMPARE(rig.pause->text().remove(QLatin1Char('&')), QStringLiteral("Продолжить"));
        // The longer text does not push the stop button aside.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCOMPARE(rig.stop->geometry(), stopPlace);
        QVERIFY(rig.window->windowTitle().endsWith(QStringLiteral(" — Пауза")));
        QCOMPARE(rig.rows().value(0).status, RecordingStatus::Paused);
        // Polled, since the meter may still show the last sound when the status changes.
        QTRY_COMPARE(rig.systemLevel->levelDb(), LevelMeter::kFloorDb);

        rig.pause->click();
        QTRY_COMPARE(rig.statusText(), kRecording);
        QCOMPARE(rig.pause->text().remove(QLatin1Char('&')), QStringLiteral("Пауза"));
        QCOMPARE(rig.rows().value(0).status, RecordingStatus::Recording);
        const QString before = rig.timer->text();
        // The status alone would not show that recording went on; the clock has to move as well.
        QTRY_VERIFY_WITH_TIMEOUT(rig.timer->text() > before, kStartMs);

        rig.stop->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kIdle, kStopMs);
        QTRY_COMPARE(rig.rows().value(0).status, RecordingStatus::Ready);
        QCOMPARE(rig.window->windowTitle(), QStringLiteral("Tembrel"));
        QCOMPARE(rig.microphoneLevel->levelDb(), LevelMeter::kFloorDb);
        QCOMPARE(rig.systemLevel->levelDb(), LevelMeter::kFloorDb);
        QVERIFY(rig.record->isEnabled() && !rig.pause->isEnabled() && !rig.stop->isEnabled());
        QVERIFY(rig.sources->isEnabled());

        const Recording row = rig.rows().value(0);
        QCOMPARE(row.id, id);
        QVERIFY(!row.path.endsWith(QStringLiteral(".part")));
        QVERIFY(QFileInfo::exists(row.path));
        QVERIFY(!QFileInfo::exists(row.path + QStringLiteral(".part")));
        // After the stop the clock shows the stored length of the file, not the last value it had
        // reached while running.
        QCOMPARE(rig.timer->text(), formatDuration(row.durationMs));
        const QJsonObject details = row.details;
        // The fallback values in these reads are chosen to fail: a missing key gives -1, "x" or
        // the opposite truth value, so absence cannot pass for the expected value.
        QCOMPARE(details.value(QStringLiteral("source_kind")).toInt(-1), 0);
        QCOMPARE(details.value(QStringLiteral("source_id")).toString(QStringLiteral("x")),
                 QString());
        QCOMPARE(details.value(QStringLiteral("microphone")).toBool(false), true);
        QCOMPARE(details.value(QStringLiteral("compression")).toBool(true), false);
        QCOMPARE(details.value(QStringLiteral("application_version")).toString(),
                 QStringLiteral(TEMBREL_VERSION));
        QVERIFY(!details.contains(QStringLiteral("error")));

        const QJsonArray events = libraryEvents(dataDir, id);
        // The kinds are in the same order as the events, so an index found in one list is used in
        // the other.
        const QStringList kinds = eventKinds(events);
        // Sources open at the start and again on resume; pause and resume
        // sit between them, once each and in this order.
        QStringList others = kinds;
        others.removeAll(QStringLiteral("source"));
        QVERIFY2(others == (QStringList{QStringLiteral("pause"), QStringLiteral("resume")}),
                 qPrintable(kinds.join(QLatin1Char(' '))));
        const qsizetype pauseAt = kinds.indexOf(QStringLiteral("pause"));
        // Resume directly follows pause, so no source was opened during the pause.
        QCOMPARE(kinds.at(pauseAt + 1), QStringLiteral("resume"));
        bool sawOtherSide = false;
        bool sawMicrophone = false;
        // Looks at the sources opened for the start, before the pause. Each flag is set anew by a
        // later matching event, so the last one decides.
        for (qsizetype i = 0; i < pauseAt; ++i) {
            const QJsonObject d =
                events.at(i).toObject().value(QStringLiteral("details")).toObject();
            if (d.contains(QStringLiteral("microphone")))
                sawMicrophone =
                    d.value(QStringLiteral("id")).toString() == QStringLiteral("tembrel_mic");
            // A missing "fallback" is read as true and fails: the event must say outright that the
            // source is no substitute.
            if (d.contains(QStringLiteral("to")))
                sawOtherSide = !d.value(QStringLiteral("to")).toString().isEmpty() &&
                               !d.value(QStringLiteral("fallback")).toBool(true);
        }
        QVERIFY(sawOtherSide);
        QVERIFY(sawMicrophone);
        for (const QJsonValue& event : events) {
            const QJsonObject e = event.toObject();
            // Pause and resume are stored without details.
            if (e.value(QStringLiteral("kind")).toString() != QStringLiteral("source"))
                QVERIFY(e.value(QStringLiteral("details")).toObject().isEmpty());
        }

        QString error;
        const QList<float> samples = decodeAudio(row.path, {}, &error);
        QVERIFY2(!samples.isEmpty(), qPrintable(error));
        // Counts 48 samples to a millisecond, so 240000 samples make 5000 ms.
        const qint64 decodedMs = samples.size() / 48;
        // The encoded file need not match the stored length exactly; less than 300 ms either way
        // is accepted.
        QVERIFY2(qAbs(decodedMs - row.durationMs) < 300,
                 qPrintable(QStringLiteral("%1 vs %2").arg(decodedMs).arg(row.durationMs)));
        // Measured from the middle, away from the edges of the recording, where a tone might be
        // cut short.
        const qsizetype middle = samples.size() / 2;
        QVERIFY(toneAmplitude(samples, 440, middle, 24000) > kToneFloor);
        QVERIFY(toneAmplitude(samples, 1000, middle, 24000) > kToneFloor);
        QVERIFY(closer.boxes.isEmpty());
        QVERIFY(rig.fatalMessages.isEmpty());
    }

    void failedRecording_data()
    {
        QTest::addColumn<bool>("killEncoder");
        QTest::newRow("recordings folder removed") << false;
        QTest::newRow("encoder killed") << true;
    }

    // Makes a recording fail in one of two ways and expects the same outcome from both: a failed
    // row, one warning, and the same message in the box, the row and the last event.
    void failedRecording()
    {
        QFETCH(bool, killEncoder);
        // The row's tag becomes part of the folder's name, so the row that deletes its folder does
        // not touch the other's.
        const Settings settings =
            testSettings(QStringLiteral("fail-") + QString::fromLatin1(QTest::currentDataTag()));
        saveSettings(settings);
        const QString dataDir = freshDataDir();
        WindowRig rig(dataDir);
        TB_VERIFY_RIG(rig);
        MessageBoxCloser closer;
        QVERIFY(startAndWait(rig));
        QVERIFY(waitDuration(rig, QStringLiteral("00:00:01")));

        if (killEncoder) {
            const pid_t child = encoderChild();
            // Guards the kill below against the 0 that means no encoder was found.
            QVERIFY(child > 0);
            QCOMPARE(::kill(child, SIGKILL), 0);
        } else {
            // On Linux a deleted file that is still open can be written to, so the removal alone
            // need not end the recording; the stop brings the failure out. A killed encoder must
            // be noticed without a stop.
            QVERIFY(QDir(settings.directory).removeRecursively());
            rig.stop->click();
        }
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), QStringLiteral("Запись завершена с ошибкой"),
                                  kStopMs);
        QTRY_COMPARE(closer.boxes.size(), 1);
        const Recording row = rig.rows().value(0);
        QCOMPARE(row.status, RecordingStatus::Failed);
        const QString message = row.details.value(QStringLiteral("error")).toString();
        QVERIFY(!message.isEmpty());
        QCOMPARE(closer.boxes.at(0).title, QStringLiteral("Tembrel"));
        QCOMPARE(closer.boxes.at(0).text, message);
        QCOMPARE(closer.boxes.at(0).icon, QMessageBox::Warning);
        // The failed row keeps the unfinished name, so it does not pass for a complete recording.
        QVERIFY(row.path.endsWith(QStringLiteral(".part")));

        const QJsonArray events = libraryEvents(dataDir, row.id);
        QCOMPARE(eventKinds(events).count(QStringLiteral("error")), 1);
        QCOMPARE(eventKinds(events).constLast(), QStringLiteral("error"));
        const QJsonObject errorDetails =
            events.last().toObject().value(QStringLiteral("details")).toObject();
        // Compares the whole object: the event holds the message and nothing else.
        QCOMPARE(errorDetails, (QJsonObject{{QStringLiteral("message"), message}}));

        // A failed recorder is idle again: the next recording can start.
        QVERIFY(rig.record->isEnabled());
        QCOMPARE(rig.window->windowTitle(), QStringLiteral("Tembrel"));
        QVERIFY(rig.fatalMessages.isEmpty());
    }

    void secondPressStartsNothing()
    {
        saveSettings(testSettings(QStringLiteral("twice")));
        WindowRig rig(freshDataDir());
        TB_VERIFY_RIG(rig);
        rig.record->click();
        // The button is already disabled; a click that arrives anyway, as a
        // queued one would, must find the window starting.
        emit rig.record->clicked();
        // click() on a disabled button does nothing, while the emitted signal above reaches its
        // slots whatever the button's state. Both must leave the single row checked below.
        rig.record->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kRecording, kStartMs);
        QCOMPARE(rig.rows().size(), 1);
        rig.stop->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kIdle, kStopMs);
        QTRY_COMPARE(rig.rows().value(0).status, RecordingStatus::Ready);
        QCOMPARE(rig.rows().size(), 1);
    }

    // Runs a call by keys alone. The keys go to whichever widget has the focus, to show that the
    // shortcuts do not depend on a particular one.
    void keyboardDrivesACall()
    {
        saveSettings(testSettings(QStringLiteral("keys")));
        WindowRig rig(freshDataDir());
        TB_VERIFY_RIG(rig);
        rig.window->show();
        rig.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(rig.window.get()));

        // Space in the title field is text, not a pause or a start.
        rig.title->setFocus();
        QTest::keyClick(rig.title, Qt::Key_Space);
        QCOMPARE(rig.title->text(), QStringLiteral(" "));
        QCOMPARE(rig.statusText(), kIdle);

        QTest::keyClick(rig.title, Qt::Key_R, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kRecording, kStartMs);
        // Space on a focused button pauses instead of pressing it.
        rig.stop->setFocus();
        // If Space pressed the button as usual, the recording would stop and the status would
        // never read as paused.
        QTest::keyClick(rig.stop, Qt::Key_Space);
        QTRY_COMPARE(rig.statusText(), QStringLiteral("На паузе"));
        QTest::keyClick(rig.stop, Qt::Key_Space);
        QTRY_COMPARE(rig.statusText(), kRecording);
        QTest::keyClick(rig.stop, Qt::Key_R, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kIdle, kStopMs);
        QTRY_COMPARE(rig.rows().value(0).status, RecordingStatus::Ready);
        QCOMPARE(rig.rows().size(), 1);
        // The filter matches part of a word, and "resume" does not contain "pause", so one entry
        // means that the two presses made a single pause.
        QCOMPARE(eventKinds(rig.rows().isEmpty() ? QJsonArray()
                                                 : libraryEvents(rig.dataDir, rig.rows().at(0).id))
                     .filter(QStringLiteral("pause")),
                 QStringList{QStringLiteral("pause")});
    }

    // The tray's menu acts as the buttons do and follows the state; the
    // tooltip names the call and its duration.
    void trayMenuDrivesACall()
    {
        saveSettings(testSettings(QStringLiteral("tray")));
        WindowRig rig(freshDataDir());
        TB_VERIFY_RIG(rig);
        const auto action = [&](const char* name) { return rig.named<QAction>(name); };
        auto* icon = rig.named<QSystemTrayIcon>("trayIcon");
        QVERIFY(icon && action("trayStart") && action("trayPause") && action("trayStop"));
        QVERIFY(action("trayJournal") && action("trayQuit"));
        QVERIFY(action("trayStart")->isEnabled() && !action("trayStop")->isEnabled());
        const QIcon idleIcon = icon->icon();

        rig.title->setText(QStringLiteral("Разбор"));
        action("trayStart")->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kRecording, kStartMs);
        QVERIFY(!action("trayStart")->isEnabled() && action("trayStop")->isEnabled());
        // QIcon has no comparison of its own, so both icons are drawn at the same size and their
        // pixels compared.
        QVERIFY(icon->icon().pixmap(32).toImage() != idleIcon.pixmap(32).toImage());
        // The prefix alone would accept a tooltip stuck at zero, so 00:00:00 is ruled out and the
        // duration has to advance.
        QTRY_VERIFY_WITH_TIMEOUT(
            icon->toolTip().startsWith(QStringLiteral("Tembrel — Разбор — 00:00:0")) &&
                icon->toolTip() != QStringLiteral("Tembrel — Разбор — 00:00:00"),
            kStartMs);

        // The same action pauses and resumes; its text names what the next press will do.
        action("trayPause")->trigger();
        QTRY_COMPARE(rig.statusText(), QStringLiteral("На паузе"));
        QCOMPARE(action("trayPause")->text().remove(QLatin1Char('&')),
                 QStringLiteral("Продолжить"));
        action("trayPause")->trigger();
        QTRY_COMPARE(rig.statusText(), kRecording);

        action("trayStop")->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kIdle, kStopMs);
        QTRY_COMPARE(rig.rows().value(0).status, RecordingStatus::Ready);
        QCOMPARE(icon->toolTip(), QStringLiteral("Tembrel — готов к записи"));
        QVERIFY(action("trayStart")->isEnabled());

        auto* journal = rig.window->findChild<QWidget*>(QStringLiteral("journalWindow"));
        action("trayJournal")->trigger();
        QTRY_VERIFY(journal->isVisible());
    }

    void namesAndDefaultTitle()
    {
        // Two windows on two libraries start in the same second into the same
        // folder: the id characters keep the files apart.
        Settings opus = testSettings(QStringLiteral("names"));
        saveSettings(opus);
        // Settings are saved before each window is built. The first one still records in opus
        // after wav has been saved, as the formats compared below show.
        WindowRig first(freshDataDir());
        Settings wav = opus;
        wav.format = AudioFormat::Wav;
        saveSettings(wav);
        WindowRig second(freshDataDir());
        TB_VERIFY_RIG(first);
        TB_VERIFY_RIG(second);
        // A title of spaces counts as none and gets the default, like the untouched title of the
        // first window.
        second.title->setText(QStringLiteral("   "));

        // Waits for the first 300 ms of a second, so that both clicks can fall within it. Starting
        // at .450 the wait takes about 550 ms, and 2000 is enough to meet the next second.
        QVERIFY(QTest::qWaitFor([] { return QTime::currentTime().msec() < 300; }, 2000));
        // The times on both sides of the clicks are kept because the minute may change between
        // them; the default title may carry either one.
        const QDateTime before = QDateTime::currentDateTime();
        first.record->click();
        second.record->click();
        const QDateTime after = QDateTime::currentDateTime();

        const Recording a = first.rows().value(0);
        const Recording b = second.rows().value(0);
        // The parts captured are the local start time, eight hex digits of the id and the format,
        // which the loop compares with the row.
        const QRegularExpression pattern(QStringLiteral(
            R"(^(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)_([0-9a-f]{8})\.(opus|wav)\.part$)"));
        for (const Recording& r : {a, b}) {
            // The length of a UUID written with its dashes and without braces: 32 digits and 4
            // dashes.
            QCOMPARE(r.id.size(), 36);
            QVERIFY(QFileInfo(r.path).isAbsolute());
            QCOMPARE(QFileInfo(r.path).absolutePath(), QDir(opus.directory).absolutePath());
            const QRegularExpressionMatch match = pattern.match(QFileInfo(r.path).fileName());
            QVERIFY2(match.hasMatch(), qPrintable(r.path));
            QCOMPARE(match.captured(1),
                     r.started.toLocalTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")));
            QCOMPARE(match.captured(2), r.id.left(8));
            QCOMPARE(match.captured(3), r.format);
            QVERIFY(r.title == QStringLiteral("Тембрел — ") +
                                   before.toString(QStringLiteral("dd.MM.yyyy HH:mm")) ||
                    r.title == QStringLiteral("Тембрел — ") +
                                   after.toString(QStringLiteral("dd.MM.yyyy HH:mm")));
            QCOMPARE(r.timezone, QString::fromUtf8(QTimeZone::systemTimeZoneId()));
        }
        QCOMPARE(a.format, QStringLiteral("opus"));
        QCOMPARE(b.format, QStringLiteral("wav"));
        // Drops what follows the last underscore, that is, the id and the extensions. Equal
        // remainders prove that folder and second are the same and that the id characters really
        // are what is put to the test.
        QCOMPARE(a.path.section(u'_', 0, -2), b.path.section(u'_', 0, -2));
        QVERIFY(a.path != b.path);

        QTRY_COMPARE_WITH_TIMEOUT(first.statusText(), kRecording, kStartMs);
        QTRY_COMPARE_WITH_TIMEOUT(second.statusText(), kRecording, kStartMs);
        first.stop->click();
        second.stop->click();
        QTRY_COMPARE_WITH_TIMEOUT(first.rows().value(0).status, RecordingStatus::Ready, kStopMs);
        QTRY_COMPARE_WITH_TIMEOUT(second.rows().value(0).status, RecordingStatus::Ready, kStopMs);
        QVERIFY(QFileInfo::exists(withoutPart(a.path)));
        QVERIFY(QFileInfo::exists(withoutPart(b.path)));
    }

    void closingAsksFirst()
    {
        saveSettings(testSettings(QStringLiteral("close")));
        WindowRig rig(freshDataDir());
        TB_VERIFY_RIG(rig);
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        MessageBoxCloser closer;
        QVERIFY(startAndWait(rig));

        // Queued beforehand, because close() does not return until the question has been answered.
        closer.queueAnswer(QMessageBox::No);
        // A refused close returns false, and the recording must go on as if nothing had been
        // asked.
        QVERIFY(!rig.window->close());
        QCOMPARE(closer.boxes.size(), 1);
        QCOMPARE(closer.boxes.at(0).title, QStringLiteral("Запись продолжается"));
        QCOMPARE(closer.boxes.at(0).text,
                 QStringLiteral("Остановить запись, сохранить файл и закрыть приложение?"));
        QCOMPARE(closer.boxes.at(0).icon, QMessageBox::Question);
        QVERIFY(rig.window->isVisible());
        const QString before = rig.timer->text();
        QTRY_VERIFY_WITH_TIMEOUT(rig.timer->text() > before, kStartMs);
        QCOMPARE(rig.statusText(), kRecording);

        closer.queueAnswer(QMessageBox::Yes);
        // False even after Yes: the window stays until the file is saved and then closes by
        // itself, which the wait below follows.
        QVERIFY(!rig.window->close());
        QCOMPARE(closer.boxes.size(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.window->isVisible(), kStopMs);
        const Recording row = rig.rows().value(0);
        QCOMPARE(row.status, RecordingStatus::Ready);
        QVERIFY(QFileInfo::exists(row.path));
        QVERIFY(!row.path.endsWith(QStringLiteral(".part")));
        // The window's own close at the end must not ask again.
        QCOMPARE(closer.boxes.size(), 2);
    }

    void destroyingFinishesTheFile()
    {
        const Settings settings = testSettings(QStringLiteral("destroy"));
        saveSettings(settings);
        const QString dataDir = freshDataDir();
        auto rig = std::make_unique<WindowRig>(dataDir);
        TB_VERIFY_RIG(*rig);
        QVERIFY(startAndWait(*rig));
        QVERIFY(waitDuration(*rig, QStringLiteral("00:00:02")));
        const QString part = rig->rows().value(0).path;
        QVERIFY(QFileInfo::exists(part));

        // The destructor has to do all the work before it returns. Nothing below waits, so an
        // unfinished file or row would fail at once.
        rig.reset();
        QVERIFY(!QFileInfo::exists(part));
        const QString finalPath = withoutPart(part);
        QVERIFY(QFileInfo::exists(finalPath));
        // Read straight from the library, since the rig is gone.
        const Recording row = libraryRows(dataDir).value(0);
        QCOMPARE(row.status, RecordingStatus::Ready);
        QCOMPARE(row.path, finalPath);
        const QList<float> samples = decodeAudio(finalPath);
        // At least 1500 ms of sound, or 72000 samples: the clock had shown two seconds, and half a
        // second is left as slack.
        QVERIFY(samples.size() / 48 >= 1500);
        QVERIFY(qAbs(samples.size() / 48 - row.durationMs) < 300);
    }

    // launchWindow blocks until the program ends, so the test acts from a timer that fires inside
    // it. A recording is started, the tables are dropped under it, and the launch must then return
    // 1 after one critical message.
    void libraryFailureDuringARecordingEndsTheLaunch()
    {
        const Settings settings = testSettings(QStringLiteral("fatal"));
        saveSettings(settings);
        const QString dataDir = freshDataDir();

        // Runs inside the launch: start a recording, and once it runs, break
        // the library so that the next progress report fails to be stored.
        enum class Step { Start, WaitRecording, Broken } step = Step::Start;
        QString part;
        QTimer driver;
        driver.setInterval(20);
        connect(&driver, &QTimer::timeout, this, [&] {
            // Searched for again on every tick, as the window belongs to the launch and is not
            // there for the first ticks.
            Window* window = nullptr;
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* w = dynamic_cast<Window*>(widget); w && w->isVisible())
                    window = w;
            }
            if (!window)
                return;
            if (step == Step::Start) {
                window->findChild<QPushButton*>(QStringLiteral("record"))->click();
                step = Step::WaitRecording;
            } else if (step == Step::WaitRecording &&
                       window->windowTitle() != QStringLiteral("Tembrel")) {
                // Must be read before the tables are dropped, as the row cannot be found
                // afterwards.
                part = libraryRows(dataDir).value(0).path;
                // Later ticks find this step and do nothing more.
                step = Step::Broken;
                if (!dropRecordings(dataDir))
                    QCoreApplication::exit(2);
            }
        });
        driver.start();
        // Ends a launch that hangs. The codes 2 and 3 differ from the expected 1, so the
        // comparison below tells which way it ended.
        QTimer::singleShot(60000, qApp, [] { QCoreApplication::exit(3); });

        MessageBoxCloser closer;
        QCOMPARE(launchWindow(dataDir, false), 1);
        // Shows that the launch ended after the library was broken and not because of some earlier
        // failure.
        QVERIFY(step == Step::Broken);
        QCOMPARE(closer.boxes.size(), 1);
        QCOMPARE(closer.boxes.at(0).title, QStringLiteral("Tembrel"));
        QCOMPARE(closer.boxes.at(0).icon, QMessageBox::Critical);
        // SQLite's own wording, which proves that the missing table is the cause reported.
        QVERIFY2(closer.boxes.at(0).text.contains(QStringLiteral("no such table")),
                 qPrintable(closer.boxes.at(0).text));
        // The window went down with the recording still running: its file
        // was finished before the recorder thread ended.
        QVERIFY(part.endsWith(QStringLiteral(".part")));
        QVERIFY(!QFileInfo::exists(part));
        QVERIFY(!decodeAudio(withoutPart(part)).isEmpty());
    }
};

QTEST_MAIN(WindowRecordingTest)
#include "tst_windowrecording.moc"
