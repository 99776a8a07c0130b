/*
 * Runs the whole window against a private sound server and checks that a call is recorded from the
 * moment an application both plays and holds the microphone until it lets the microphone go. Each
 * test has configure write settings and automation into a fresh data folder, and only then builds
 * the window rig on that folder. Fake applications then open and close streams, and the test polls
 * the status text, timer, library rows and events for the reaction. The sound server is shared by
 * the tests, while the data and work folders belong to the latest configure.
 */
#include "core/automation.h"
#include "tests/support/audioanalysis.h"
#include "tests/support/mediafiles.h"
#include "tests/support/messageboxcloser.h"
#include "tests/support/soundserver.h"
#include "tests/window/windowrig.h"

#include <QListWidget>
#include <QProcess>

#include <csignal>
#include <sys/types.h>

using namespace tb;
using namespace tb::test;

namespace {

// Short delays through the settings; generous deadlines for a loaded machine.
constexpr int kStartDelayMs = 400;
constexpr int kStopDelayMs = 700;
// An upper bound for each polled wait. The waits return as soon as their condition holds, so a
// large value costs time only when a test fails.
constexpr int kDeadlineMs = 30000;
// Tones are played at amplitude 0.3, so 0.02 leaves a fifteenfold margin for losses on the way to
// the file.
constexpr double kToneFloor = 0.02;

const QString kRecording = QStringLiteral("● Записываем");

// An application on the private server, with one playback stream, one
// record stream of the microphone, or both, all under one application name
// and binary as a real client's streams are.
class FakeApplication
{
public:
    // The server is used only during construction. The frequency matters only when plays is set,
    // so a recording-only application can pass 0.
    FakeApplication(const SoundServer& server, const QString& applicationName,
                    const QString& applicationBinary, double frequency, bool plays, bool records)
        : name(applicationName), binary(applicationBinary)
    {
        if (plays) {
            ToneSpec tone;
            tone.frequency = frequency;
            tone.amplitude = 0.3;
            // Ten minutes, so that the tone does not run out while a test sits through several
            // 30-second deadlines.
            tone.seconds = 600;
            tone.applicationName = name;
            tone.binary = binary;
            player = server.playTone(tone);
        }
        if (records)
            startRecording();
    }

    void startRecording()
    {
        recorder = std::make_unique<QProcess>();
        // The captured samples are of no interest. Without this QProcess would collect them in
        // memory for as long as the stream runs.
        recorder->setStandardOutputFile(QProcess::nullDevice());
        // The two properties repeat the name and binary given to the playback tone, so both
        // streams carry the same identity although they come from different processes.
        recorder->start(QStringLiteral("parec"),
                        {QStringLiteral("--raw"), QStringLiteral("--latency-msec=20"),
                         QStringLiteral("--device=") + QLatin1String(SoundServer::kMicrophone),
                         QStringLiteral("--property=application.name=") + name,
                         QStringLiteral("--property=application.process.binary=") + binary});
        // This waits for the process only, not for its stream to appear on the server, so tests
        // poll for the effect afterwards.
        recorder->waitForStarted();
    }

    // The call ends on the application's side: its microphone closes.
    void stopRecording()
    {
        // Makes a second call harmless: the destructor calls this again after a test has already
        // ended the call.
        if (!recorder)
            return;
        // Waiting after the kill means the recording process is gone when this returns. The player
        // is left running, so only the microphone side of the call ends.
        recorder->kill();
        recorder->waitForFinished();
        recorder.reset();
    }

    ~FakeApplication()
    {
        stopRecording();
        player.reset();
    }

    // The form in which applications are listed in the automation, in the form's list and in a
    // recording's details. Only the binary counts: "fakecall" gives "app:fakecall", whatever the
    // displayed name is.
    QString id() const { return QStringLiteral("app:") + binary; }

    QString name;
    QString binary;
    std::unique_ptr<QProcess> player;
    std::unique_ptr<QProcess> recorder;
};

// Returns the details of the first event of this kind; an empty action matches any action. No
// match gives an empty object, which callers test with isEmpty() to tell that the event is absent.
QJsonObject eventOf(const QJsonArray& events, const QString& kind, const QString& action = {})
{
    for (const QJsonValue& value : events) {
        const QJsonObject event = value.toObject();
        const QJsonObject details = event.value(QStringLiteral("details")).toObject();
        if (event.value(QStringLiteral("kind")).toString() == kind &&
            (action.isEmpty() || details.value(QStringLiteral("action")).toString() == action))
            return details;
    }
    return {};
}

// A null list ends the loop at once and gives false.
bool listShows(const QListWidget* list, const QString& id)
{
    for (int row = 0; list && row < list->count(); ++row) {
        if (list->item(row)->data(Qt::UserRole).toString() == id)
            return true;
    }
    return false;
}

} // namespace

// Calls recognised on the private server and recorded by the whole window,
// from the application's streams to the decoded file and the command after it.
class WindowAutoRecordTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<SoundServer> server;
    // Grows with each configure and goes into the folder names (auto1, work1, then auto2, work2),
    // so no test sees the library or script output of another.
    int counter = 0;
    QString dataDir;
    QString work;

    // Fresh folders, the other side from the application recorded, and the
    // automatic recording on for listed (or any) applications.
    void configure(const QStringList& applications, bool withCommand)
    {
        ++counter;
        dataDir = dataDirFor(QStringLiteral("auto%1").arg(counter));
        work = QDir(testRoot()).filePath(QStringLiteral("work%1").arg(counter));
        QVERIFY(QDir().mkpath(work));
        Settings settings = testSettings(QStringLiteral("auto%1").arg(counter));
        settings.source.kind = SourceKind::Application;
        saveSettings(settings);
        Automation automation;
        automation.enabled = true;
        automation.applications = applications;
        automation.startDelayMs = kStartDelayMs;
        automation.stopDelayMs = kStopDelayMs;
        if (withCommand) {
            const QString script = QDir(work).filePath(QStringLiteral("after.sh"));
            // Each argument is written with a NUL after it, so spaces in a title do not split it.
            // The output goes to a temporary name and is then renamed, because the test polls for
            // the final file and must not read it half written.
            QVERIFY(writeScript(script, QByteArrayLiteral("printf '%s\\0' \"$@\" >\"$0.tmp\"\n"
                                                          "mv \"$0.tmp\" \"$0.args\"")));
            automation.afterCall = script + QStringLiteral(" %f %t %d");
        }
        saveAutomation(automation);
    }

    // Must match the name the script builds from its own path, "$0.args".
    QString argsFile() const { return QDir(work).filePath(QStringLiteral("after.sh.args")); }

    // A file that cannot be decoded or is too short also gives false. A check that a tone is
    // absent therefore proves something only next to a check that another tone is present in the
    // same file.
    static bool heard(const QString& path, double frequency)
    {
        const QList<float> samples = decodeAudio(path);
        return samples.size() > kEngineRate && toneAmplitude(samples, frequency) > kToneFloor;
    }

    // Compares text, which works because the timer's fields are zero-padded: "00:00:10" sorts
    // after "00:00:09". False means the deadline passed first.
    static bool timerPast(WindowRig& rig, const QString& text)
    {
        return QTest::qWaitFor([&] { return rig.timer->text() >= text; }, kDeadlineMs);
    }

private slots:
    // When this fails, Qt Test runs none of the test functions, so they can use the server without
    // checking it.
    void initTestCase()
    {
        initWindowTestProcess();
        server = SoundServer::shared();
        QVERIFY(server);
    }

    void theFormEditsTheAutomation()
    {
        configure({QStringLiteral("app:gone")}, false);
        // Only the switch is changed; the chosen application and the short delays stay as
        // configure saved them.
        Automation off = loadAutomation();
        off.enabled = false;
        saveAutomation(off);
        WindowRig rig(dataDir);
        auto* check = rig.named<QCheckBox>("autoRecord");
        auto* list = rig.named<QListWidget>("autoApplications");
        auto* command = rig.named<QLineEdit>("afterCall");
        QVERIFY(check && list && command);
        // Qt marks a keyboard mnemonic with an ampersand inside the text, so it is removed before
        // comparing.
        QCOMPARE(check->text().remove(QLatin1Char('&')),
                 QStringLiteral("Записывать созвоны автоматически"));
        QVERIFY(!check->isChecked());
        QVERIFY(!list->isEnabled());
        QCOMPARE(list->item(0)->text(), QStringLiteral("любое приложение"));
        QCOMPARE(list->item(0)->checkState(), Qt::Unchecked);
        // A chosen application that is not running stays chosen.
        QCOMPARE(list->item(list->count() - 1)->text(), QStringLiteral("Не запущено: app:gone"));
        QCOMPARE(list->item(list->count() - 1)->checkState(), Qt::Checked);

        check->setChecked(true);
        QVERIFY(list->isEnabled());
        QVERIFY(loadAutomation().enabled);

        FakeApplication player(*server, QStringLiteral("Плеер"), QStringLiteral("player"), 660,
                               true, false);
        QTRY_VERIFY_WITH_TIMEOUT(listShows(list, player.id()), kDeadlineMs);
        // Looks the row up by id at every use instead of keeping a pointer or row number, since
        // the list changes while applications come and go.
        const auto item = [list](const QString& id) {
            for (int row = 0; row < list->count(); ++row) {
                if (list->item(row)->data(Qt::UserRole).toString() == id)
                    return list->item(row);
            }
            // The cast gives both return statements the same type, which the lambda's deduced
            // return type requires.
            return static_cast<QListWidgetItem*>(nullptr);
        };
        item(player.id())->setCheckState(Qt::Checked);
        // The comparison depends on order: the running application comes before the one that is
        // not running.
        QCOMPARE(loadAutomation().applications,
                 (QStringList{player.id(), QStringLiteral("app:gone")}));
        // «любое приложение» and chosen ones exclude each other.
        list->item(0)->setCheckState(Qt::Checked);
        // "Any application" is stored as an empty list, not as an id of its own.
        QCOMPARE(loadAutomation().applications, QStringList());
        QCOMPARE(item(player.id())->checkState(), Qt::Unchecked);
        QCOMPARE(item(QStringLiteral("app:gone"))->checkState(), Qt::Unchecked);
        item(player.id())->setCheckState(Qt::Checked);
        QCOMPARE(list->item(0)->checkState(), Qt::Unchecked);
        QCOMPARE(loadAutomation().applications, QStringList{player.id()});
        // Nothing chosen is any application, and the list says so.
        item(player.id())->setCheckState(Qt::Unchecked);
        QCOMPARE(list->item(0)->checkState(), Qt::Checked);
        QCOMPARE(loadAutomation().applications, QStringList());

        rig.settingsDialog->show();
        command->setFocus();
        command->setText(QStringLiteral(" cp %f /mnt/calls/ "));
        // Return finishes the edit as a user would; setText alone does not emit editingFinished.
        QTest::keyClick(command, Qt::Key_Return);
        QCOMPARE(loadAutomation().afterCall, QStringLiteral("cp %f /mnt/calls/"));
        // The start delay written by configure must survive the saves made through the form.
        QCOMPARE(loadAutomation().startDelayMs, kStartDelayMs);
    }

    void aCallIsRecordedFromItsStartToItsEnd()
    {
        configure({}, true);
        WindowRig rig(dataDir);
        MessageBoxCloser closer;
        auto* list = rig.named<QListWidget>("autoApplications");
        QVERIFY(list);

        // A player and a dictation tool, there long before the call: either
        // one taken for a call would be recorded first.
        FakeApplication player(*server, QStringLiteral("Плеер"), QStringLiteral("player"), 660,
                               true, false);
        FakeApplication dictation(*server, QStringLiteral("Диктофон"), QStringLiteral("dictation"),
                                  0, false, true);
        // Both must be known to the window before the call begins; otherwise the empty library
        // checked next would prove nothing.
        QTRY_VERIFY_WITH_TIMEOUT(listShows(list, player.id()) && listShows(list, dictation.id()),
                                 kDeadlineMs);
        QVERIFY(rig.rows().isEmpty());

        FakeApplication call(*server, QStringLiteral("Созвон-тест"), QStringLiteral("fakecall"),
                             440, true, true);
        QTRY_COMPARE_WITH_TIMEOUT(rig.rows().size(), 1, kDeadlineMs);
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kRecording, kDeadlineMs);
        Recording row = rig.rows().value(0);
        QVERIFY2(row.title.startsWith(QStringLiteral("Созвон-тест — ")), qPrintable(row.title));
        QCOMPARE(row.details.value(QStringLiteral("source_id")).toString(), call.id());
        QCOMPARE(row.details.value(QStringLiteral("auto")).toString(), call.id());
        const QJsonObject started = eventOf(libraryEvents(dataDir, row.id), QStringLiteral("auto"),
                                            QStringLiteral("start"));
        QCOMPARE(started.value(QStringLiteral("application")).toString(), call.id());
        QVERIFY(!started.value(QStringLiteral("reason")).toString().isEmpty());

        QVERIFY(timerPast(rig, QStringLiteral("00:00:03")));
        // Nothing ran while the call was not stored.
        QVERIFY(!QFile::exists(argsFile()));
        // The playback goes on, so the end must be recognised from the closed microphone alone.
        call.stopRecording();
        QTRY_COMPARE_WITH_TIMEOUT(rig.rows().value(0).status, RecordingStatus::Ready, kDeadlineMs);
        row = rig.rows().value(0);
        QVERIFY(
            !eventOf(libraryEvents(dataDir, row.id), QStringLiteral("auto"), QStringLiteral("stop"))
                 .isEmpty());
        // The microphone closed only after the timer had shown three seconds.
        QVERIFY(row.durationMs >= 3000);
        // The application's own playback only: the player is not in it.
        QVERIFY(heard(row.path, 440));
        QVERIFY(!heard(row.path, 660));

        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(argsFile()), kDeadlineMs);
        const QStringList arguments = readArguments(argsFile());
        // One argument for each placeholder, although the title contains spaces.
        QCOMPARE(arguments.size(), 3);
        QCOMPARE(arguments.at(0), row.path);
        QCOMPARE(arguments.at(1), row.title);
        // The duration is passed in whole seconds, rounded to nearest: 3400 ms gives 3 and 3500 ms
        // gives 4.
        QCOMPARE(arguments.at(2),
                 QString::number(qRound64(static_cast<double>(row.durationMs) / 1000.0)));
        QTRY_VERIFY_WITH_TIMEOUT(
            !eventOf(libraryEvents(dataDir, row.id), QStringLiteral("hook")).isEmpty(),
            kDeadlineMs);
        // The default of -100 keeps a missing or non-numeric status from passing as exit status 0.
        QCOMPARE(eventOf(libraryEvents(dataDir, row.id), QStringLiteral("hook"))
                     .value(QStringLiteral("status"))
                     .toInt(-100),
                 0);
        QVERIFY(closer.boxes.isEmpty());
        QCOMPARE(rig.rows().size(), 1);
    }

    void overlappingCallsRecordTheFirstUntilItEnds()
    {
        // Both applications already play, so opening the microphone is all that turns either into
        // a call. They are created before configure because it needs their ids.
        FakeApplication first(*server, QStringLiteral("Первый"), QStringLiteral("calla"), 440, true,
                              false);
        FakeApplication second(*server, QStringLiteral("Второй"), QStringLiteral("callb"), 880,
                               true, false);
        configure({first.id(), second.id()}, false);
        WindowRig rig(dataDir);
        MessageBoxCloser closer;

        first.startRecording();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kRecording, kDeadlineMs);
        QCOMPARE(rig.rows().size(), 1);
        second.startRecording();
        // Well past the second call's delay.
        QVERIFY(timerPast(rig, QStringLiteral("00:00:04")));
        QCOMPARE(rig.rows().size(), 1);
        QCOMPARE(rig.rows().value(0).status, RecordingStatus::Recording);

        // The second call has been going on all this time and opens no new stream; the end of the
        // first must be enough to start its recording.
        first.stopRecording();
        QTRY_COMPARE_WITH_TIMEOUT(rig.rows().size(), 2, kDeadlineMs);
        QList<Recording> rows = rig.rows();
        // Newest first.
        const Recording firstRow = rows.at(1);
        // Checked without waiting: the first recording must already be stored when the second row
        // appears.
        QCOMPARE(firstRow.status, RecordingStatus::Ready);
        QCOMPARE(firstRow.details.value(QStringLiteral("auto")).toString(), first.id());
        QCOMPARE(rows.at(0).details.value(QStringLiteral("auto")).toString(), second.id());
        QVERIFY(rows.at(0).title.startsWith(QStringLiteral("Второй — ")));
        QVERIFY(heard(firstRow.path, 440));
        QVERIFY(!heard(firstRow.path, 880));

        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kRecording, kDeadlineMs);
        QVERIFY(timerPast(rig, QStringLiteral("00:00:02")));
        second.stopRecording();
        QTRY_COMPARE_WITH_TIMEOUT(rig.rows().value(0).status, RecordingStatus::Ready, kDeadlineMs);
        const Recording secondRow = rig.rows().value(0);
        QVERIFY(heard(secondRow.path, 880));
        QVERIFY(!heard(secondRow.path, 440));
        QCOMPARE(rig.rows().size(), 2);
        QVERIFY(closer.boxes.isEmpty());
    }

    void aCallStartedByHandIsNotStoppedAutomatically()
    {
        configure({}, false);
        // Replaces the settings configure has just saved, and with them the application source;
        // the automation stays enabled for any application.
        Settings settings = testSettings(QStringLiteral("hand%1").arg(counter));
        saveSettings(settings);
        WindowRig rig(dataDir);
        MessageBoxCloser closer;
        FakeApplication call(*server, QStringLiteral("Созвон-тест"), QStringLiteral("fakecall"),
                             440, true, false);
        rig.record->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kRecording, kDeadlineMs);
        call.startRecording();
        QVERIFY(timerPast(rig, QStringLiteral("00:00:02")));
        call.stopRecording();
        // Far past the stop delay, and still recording.
        QVERIFY(timerPast(rig, QStringLiteral("00:00:05")));
        QCOMPARE(rig.statusText(), kRecording);
        rig.stop->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.rows().value(0).status, RecordingStatus::Ready, kDeadlineMs);
        QCOMPARE(rig.rows().size(), 1);
        // No action is given, so either an automatic start or an automatic stop would fail this.
        QVERIFY(eventOf(libraryEvents(dataDir, rig.rows().value(0).id), QStringLiteral("auto"))
                    .isEmpty());
    }

    void aFailedCallRunsNothing()
    {
        configure({}, true);
        WindowRig rig(dataDir);
        MessageBoxCloser closer;
        FakeApplication call(*server, QStringLiteral("Созвон-тест"), QStringLiteral("fakecall"),
                             440, true, true);
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kRecording, kDeadlineMs);
        QVERIFY(timerPast(rig, QStringLiteral("00:00:01")));
        const pid_t encoder = childProcess(QStringLiteral("ffmpeg"));
        // Must hold before the kill: a pid of 0 or -1 would send the signal to a whole group of
        // processes.
        QVERIFY(encoder > 0);
        QCOMPARE(::kill(encoder, SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(rig.rows().value(0).status, RecordingStatus::Failed, kDeadlineMs);
        // The command would have been handed its files in the same step that
        // stored the outcome.
        QCOMPARE(QDir(QDir(dataDir).filePath(QStringLiteral("after-call")))
                     .entryList(QDir::Files | QDir::Hidden),
                 QStringList());
        QVERIFY(!QFile::exists(argsFile()));
        QVERIFY(eventOf(libraryEvents(dataDir, rig.rows().value(0).id), QStringLiteral("hook"))
                    .isEmpty());
    }
};

QTEST_MAIN(WindowAutoRecordTest)
#include "tst_windowautorecord.moc"
