/*
 * Records one long call through the real window while a private sound server loses and regains its
 * card, its microphone and once its whole self. A plan of timed steps is made first, and
 * churnedCall carries them out, noting before each change which journal entry it should lead to.
 * Only after the call has been stopped and the window destroyed is the journal read and matched
 * with these notes, together with the decoded length, memory use and warnings. The results are
 * printed as a table before the checks that can fail the test. It runs only when an environment
 * variable asks for it.
 */
#include "app/window.h"
#include "core/engine.h"
#include "core/metatypes.h"
#include "core/settingsstore.h"
#include "library/library.h"
#include "tests/support/audioanalysis.h"
#include "tests/support/messageboxcloser.h"
#include "tests/support/soundserver.h"
#include "tests/support/testpaths.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

using namespace tb;
using namespace tb::test;

namespace {

constexpr int kDefaultSeconds = 600;
// Time left to the test library's watchdog beyond the call itself: start,
// stop, closing the window and decoding ten minutes of audio.
constexpr int kWatchdogSlackSeconds = 600;
constexpr int kStartMs = 20000;
constexpr int kStopMs = 60000;

// The schedule of the churn, relative to the moment the call records.
constexpr qint64 kFirstCycleMs = 10000;
constexpr qint64 kCycleMs = 20000;
// Offsets from the start of a cycle, when the card goes. The default output switches at 5 s,
// within the card's absence. The microphone or the server goes at 11 s, after the card's return at
// 10 s, and is back at 15 or 14 s, before the next cycle begins.
constexpr qint64 kCardBackMs = 10000;
constexpr qint64 kDefaultSwitchMs = 5000;
constexpr qint64 kMicGoneMs = 11000;
constexpr qint64 kMicBackMs = 15000;
constexpr qint64 kServerKillMs = 11000;
constexpr qint64 kServerBackMs = 14000;
// Start and stop of an application's stream: the first runs while the card is away, the second
// begins after the time of its return.
constexpr qint64 kAppStreams[][2] = {{3000, 7000}, {13000, 18000}};

// The worker re-resolves its sources once a second; the microphone goes
// through the multimedia layer's device list, which follows the server later.
constexpr qint64 kOutputReactMs = 4000;
constexpr qint64 kMicReactMs = 5000;
constexpr qint64 kMicReturnMs = 10000;
constexpr qint64 kServerReturnMs = 10000;

// The sample that memory growth is measured against is taken up to here, after start-up has
// settled. Shorter runs use a tenth of their length.
constexpr qint64 kReferenceSampleMs = 60000;
constexpr double kMaxRssGrowth = 0.10;
constexpr double kMaxDurationErrorS = 0.3;
constexpr int kStopWaitMs = 3000;

const QString kHeadset = QLatin1String(SoundServer::kHeadset);
const QString kSpeakers = QLatin1String(SoundServer::kSpeakers);
const QString kMicrophone = QLatin1String(SoundServer::kMicrophone);
// A second card only for switching the default output to and fro.
const QString kSpare = QStringLiteral("tembrel_spare");
// These are compared with the status label letter for letter, so they must change together with
// the window's texts.
const QString kRecording = QStringLiteral("● Записываем");
const QString kIdle = QStringLiteral("Готов к записи");

// Falls back to the default when the variable is unset, not a number, zero or negative. Both main
// and churnedCall ask here, so the watchdog's limit and the length of the call agree.
int soakSeconds()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("TEMBREL_SOAK_SECONDS", &ok);
    return ok && seconds > 0 ? seconds : kDefaultSeconds;
}

// Takes the number out of the process's own status: "VmRSS:   123456 kB" loses its first six
// characters and the blanks, and the part before the next space gives 123456. Returns -1 if the
// file or the line cannot be found.
qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Qt's own warnings of the whole process (recorder thread included), kept as
// runs of identical texts so that a warning spinning in a loop shows up.
struct QtWarnings
{
    // The handler runs on whichever thread gives the warning, so the counters are changed and read
    // under this lock.
    std::mutex mutex;
    QString last;
    int run = 0;
    int longestRun = 0;
    QString longestText;
    int total = 0;
    QtMessageHandler previous = nullptr;
};
QtWarnings qtWarnings;

// Counts warnings and critical messages and hands every message on, so the test library still sees
// them. For the texts A, A, B, A the run goes 1, 2, 1, 1 and the longest stays 2 with text A. The
// lock covers only the counting, and the previous handler is called without it.
void recordQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtWarningMsg || type == QtCriticalMsg) {
        std::lock_guard<std::mutex> lock(qtWarnings.mutex);
        ++qtWarnings.total;
        qtWarnings.run = text == qtWarnings.last ? qtWarnings.run + 1 : 1;
        qtWarnings.last = text;
        if (qtWarnings.run > qtWarnings.longestRun) {
            qtWarnings.longestRun = qtWarnings.run;
            qtWarnings.longestText = text;
        }
    }
    if (qtWarnings.previous)
        qtWarnings.previous(type, context, text);
}

// A journal entry the churn must have produced: a matching "source" event
// written no earlier than the action and within its window.
struct Expectation
{
    // The first word (card, default, microphone or server) is the group under which the result
    // table counts the entry, so a new text has to begin with one of them.
    QString what;
    // Taken before the action is carried out, so an event it causes cannot appear to be earlier.
    QDateTime from;
    qint64 windowMs = 0;
    // Receives the "details" object of a journal event. It runs after the call has ended, so it
    // must hold copies of what it compares.
    std::function<bool(const QJsonObject&)> matches;
    bool met = false;
};

enum class Step {
    CardGone,
    CardBack,
    SwitchDefault,
    MicGone,
    MicBack,
    AppStart,
    AppStop,
    Kill,
    Revive
};

struct Planned
{
    // Counted from the moment the window shows that it is recording.
    qint64 atMs = 0;
    Step step = Step::CardGone;
};

// Cycles of 20 s: the card goes and comes back in every one; the default
// output switches while the card is away in every third, the microphone goes
// and comes back in the others; the server dies once, half-way through.
std::vector<Planned> plan(qint64 totalMs)
{
    std::vector<Planned> steps;
    // For 600 s this is (600 - 10) / 20 = 29 cycles, numbered 0 to 28, and the server dies in
    // cycle 14, which starts at 290 s: killed at 301 s, back at 304 s. A call shorter than 30 s
    // gets no cycles at all, and max keeps the count from becoming negative.
    const qint64 cycles = std::max<qint64>(0, (totalMs - kFirstCycleMs) / kCycleMs);
    const qint64 killCycle = cycles / 2;
    for (qint64 cycle = 0; cycle < cycles; ++cycle) {
        const qint64 base = kFirstCycleMs + cycle * kCycleMs;
        steps.push_back({base, Step::CardGone});
        if (cycle % 3 == 1)
            steps.push_back({base + kDefaultSwitchMs, Step::SwitchDefault});
        steps.push_back({base + kCardBackMs, Step::CardBack});
        for (const auto& stream : kAppStreams) {
            steps.push_back({base + stream[0], Step::AppStart});
            steps.push_back({base + stream[1], Step::AppStop});
        }
        // The death of the server takes the place of the microphone steps in its cycle. Both would
        // fall into the same seconds, and their journal entries could not be told apart.
        if (cycle == killCycle) {
            steps.push_back({base + kServerKillMs, Step::Kill});
            steps.push_back({base + kServerBackMs, Step::Revive});
        } else if (cycle % 3 != 1) {
            steps.push_back({base + kMicGoneMs, Step::MicGone});
            steps.push_back({base + kMicBackMs, Step::MicBack});
        }
    }
    // The steps were added by kind, not by time: the card's return at 10 s stands before the first
    // stream at 3 s. The caller waits for one after the other and needs them in ascending order.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Planned& a, const Planned& b) { return a.atMs < b.atMs; });
    return steps;
}

// The application closes its stream and ends, as a player does.
void stopApplication(std::unique_ptr<QProcess>& application)
{
    // Asks first and kills only if the process is still there after three seconds. An empty
    // pointer or an ended process is fine, which matters because the kill step may stop the stream
    // before its own stop step comes.
    if (application && application->state() != QProcess::NotRunning) {
        application->terminate();
        if (!application->waitForFinished(kStopWaitMs))
            application->kill();
        application->waitForFinished(kStopWaitMs);
    }
    application.reset();
}

bool isOutputSwitch(const QJsonObject& details, bool fallback, const QString& to)
{
    // The default given to toBool is the opposite of the wanted value, so details without a
    // "fallback" entry never match, whichever way is asked for.
    return details.contains(QStringLiteral("to")) &&
           details.value(QStringLiteral("fallback")).toBool(!fallback) == fallback &&
           details.value(QStringLiteral("to")).toString() == to;
}

bool isMicrophoneWarning(const QJsonObject& details)
{
    return details.value(QStringLiteral("warning"))
        .toString()
        .startsWith(QStringLiteral("Микрофон"));
}

// A negative width pads on the right, which keeps the columns aligned on the left. Longer texts
// are not cut.
QString row(const QString& check, const QString& measured, const QString& limit, bool ok)
{
    return QStringLiteral("| %1 | %2 | %3 | %4 |\n")
        .arg(check, -34)
        .arg(measured, -26)
        .arg(limit, -16)
        .arg(ok ? QStringLiteral("ok") : QStringLiteral("FAIL"));
}

// The window with the few controls a caller of the soak touches, found by
// their object names.
struct Panel
{
    // The handler is set before the window is made, so a failure during construction is collected
    // too. It captures this, so a Panel must stay where it was created, and churnedCall keeps it
    // on the heap. Controls that are not found stay null, which the caller checks.
    explicit Panel(const QString& dataDir)
    {
        Window::setFatalHandler([this](const QString& message) { fatal << message; });
        window = std::make_unique<Window>(dataDir);
        record = window->findChild<QPushButton*>(QStringLiteral("record"));
        stop = window->findChild<QPushButton*>(QStringLiteral("stop"));
        status = window->findChild<QLabel*>(QStringLiteral("recordingStatus"));
        settings = window->findChild<QDialog*>(QStringLiteral("settingsDialog"));
        kind = window->findChild<QComboBox*>(QStringLiteral("sourceKind"));
        source = window->findChild<QComboBox*>(QStringLiteral("source"));
        microphone = window->findChild<QCheckBox*>(QStringLiteral("microphoneEnabled"));
    }

    ~Panel()
    {
        // The window goes first, while the handler can still collect what it reports. Then the
        // handler is removed, since it points to this object.
        window.reset();
        Window::setFatalHandler({});
    }

    QString statusText() const { return status->text(); }

    // The control pointers below belong to this window and are invalid once it is reset.
    std::unique_ptr<Window> window;
    QPushButton* record = nullptr;
    QPushButton* stop = nullptr;
    QLabel* status = nullptr;
    QDialog* settings = nullptr;
    QComboBox* kind = nullptr;
    QComboBox* source = nullptr;
    QCheckBox* microphone = nullptr;
    QStringList fatal;
};

} // namespace

// One long call recorded through the window's buttons against a private
// server that keeps changing under it.
class SoakTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<SoundServer> server;

private slots:
    void initTestCase()
    {
        // Skipping here skips the test functions as well. The server is then never created, and
        // cleanupTestCase resets an empty pointer.
        if (qEnvironmentVariableIsEmpty("TEMBREL_SOAK"))
            QSKIP("the soak runs only with TEMBREL_SOAK set");
        // The identity start-up gives the process places the window's settings
        // in the isolated store of this run.
        QCoreApplication::setOrganizationName(QStringLiteral("Tembrel"));
        QCoreApplication::setApplicationName(QStringLiteral("Tembrel"));
        registerMetaTypes();
        server = std::make_unique<SoundServer>();
        QString error;
        QVERIFY2(server->start(QDir(testRoot()).filePath(QStringLiteral("server")), error),
                 qPrintable(error));
        // The spare card has to exist before the first switch of the default output. It is not
        // kept over a restart of the server, so the revive step loads it again.
        QVERIFY(server->loadSink(kSpare, QStringLiteral("Запасные")));
    }

    void cleanupTestCase() { server.reset(); }

    void churnedCall()
    {
        const qint64 totalMs = qint64(soakSeconds()) * 1000;
        Settings initial;
        initial.directory = QDir(testRoot()).filePath(QStringLiteral("recordings"));
        // Starts switched off, so that ticking the box below is a real change and its way into the
        // stored settings is tested.
        initial.microphoneEnabled = false;
        saveSettings(initial);

        const QString dataDir = QDir(testRoot()).filePath(QStringLiteral("data"));
        auto rig = std::make_unique<Panel>(dataDir);
        QVERIFY(rig->record && rig->stop && rig->status && rig->settings && rig->kind &&
                rig->source && rig->microphone);
        rig->window->show();
        MessageBoxCloser closer;

        // The choices a user makes in the settings dialog.
        const QString cardText = QStringLiteral("Выбранная звуковая карта");
        QVERIFY(rig->kind->findText(cardText) >= 0);
        rig->kind->setCurrentIndex(rig->kind->findText(cardText));
        // The list of sources must offer the headset once the kind is chosen. Without this check
        // an index of -1 would just clear the selection.
        QVERIFY2(rig->source->findData(kHeadset) >= 0, "the headset is not listed");
        rig->source->setCurrentIndex(rig->source->findData(kHeadset));
        rig->microphone->setChecked(true);
        // The choices must have reached the stored settings, not only the dialog.
        QCOMPARE(loadSettings().source.kind, SourceKind::OutputDevice);
        QCOMPARE(loadSettings().source.id, kHeadset);
        QVERIFY(loadSettings().microphoneEnabled);

        qtWarnings.previous = qInstallMessageHandler(recordQtMessage);
        // Puts the old handler back on every way out, including the early returns of failed
        // checks.
        const auto restoreHandler =
            qScopeGuard([] { qInstallMessageHandler(qtWarnings.previous); });

        rig->record->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig->statusText(), kRecording, kStartMs);
        // The zero point of the plan: it starts when the window shows the recording, not when the
        // button is clicked.
        QElapsedTimer clock;
        clock.start();

        // Pairs of elapsed milliseconds and resident kilobytes, one a second while the event loop
        // runs. The list and the clock are declared before the timer, whose callback refers to
        // both, so they outlive it.
        std::vector<std::pair<qint64, qint64>> rss;
        QTimer sampler;
        sampler.setInterval(1000);
        connect(&sampler, &QTimer::timeout, this,
                [&] { rss.emplace_back(clock.elapsed(), residentKb()); });
        sampler.start();

        std::vector<Expectation> expected;
        // Must be called before the action it describes, as it takes the current time as the start
        // of the window.
        const auto expect = [&](const QString& what, qint64 windowMs,
                                std::function<bool(const QJsonObject&)> matches) {
            expected.push_back(
                {what, QDateTime::currentDateTimeUtc(), windowMs, std::move(matches)});
        };
        QStringList failedActions;
        // A failed action is noted and the run goes on, so the table still shows everything else.
        const auto done = [&](bool ok, const QString& what) {
            if (!ok)
                failedActions << QStringLiteral("%1 at %2 s").arg(what).arg(clock.elapsed() / 1000);
        };
        QString defaultSink = kSpeakers;
        std::unique_ptr<QProcess> application;
        int actions = 0;

        const auto recording = [&] { return rig->statusText() == kRecording; };
        // Callers look at recording() afterwards: a call that ended early
        // ends the wait as well and is reported, not waited out.
        const auto waitUntil = [&](qint64 atMs) {
            // Keeps the event loop running, which the window and the memory sampler need. A moment
            // that has already passed returns at once, and the limit is the time left plus 20 s.
            static_cast<void>(
                QTest::qWaitFor([&] { return clock.elapsed() >= atMs || !recording(); },
                                int(atMs - clock.elapsed()) + kStartMs));
        };
        for (const Planned& step : plan(totalMs)) {
            waitUntil(step.atMs);
            if (!recording())
                break;
            ++actions;
            switch (step.step) {
            case Step::CardGone:
                // The expected sink is copied into the predicate, because defaultSink may have
                // changed several times by the time the journal is read.
                expect(QStringLiteral("card gone → fallback to %1").arg(defaultSink),
                       kOutputReactMs, [to = defaultSink](const QJsonObject& d) {
                           return isOutputSwitch(d, true, to);
                       });
                done(server->unloadSink(kHeadset), QStringLiteral("unload card"));
                break;
            case Step::SwitchDefault:
                // Toggles between the two sinks. The card is still away at this point, so the
                // recording has to follow the new default as a fallback.
                defaultSink = defaultSink == kSpeakers ? kSpare : kSpeakers;
                expect(QStringLiteral("default → %1 while card away").arg(defaultSink),
                       kOutputReactMs, [to = defaultSink](const QJsonObject& d) {
                           return isOutputSwitch(d, true, to);
                       });
                done(server->setDefaultSink(defaultSink), QStringLiteral("switch default"));
                break;
            case Step::CardBack:
                // The chosen card must be taken up again by itself, and this time not marked as a
                // fallback.
                expect(QStringLiteral("card back"), kOutputReactMs,
                       [](const QJsonObject& d) { return isOutputSwitch(d, false, kHeadset); });
                done(server->loadSink(kHeadset, QStringLiteral("Гарнитура")),
                     QStringLiteral("load card"));
                break;
            case Step::MicGone:
                // Two outcomes count: a warning about the microphone, or a change to a microphone
                // other than the one removed.
                expect(QStringLiteral("microphone gone"), kMicReactMs, [](const QJsonObject& d) {
                    return isMicrophoneWarning(d) ||
                           (d.contains(QStringLiteral("microphone")) &&
                            d.value(QStringLiteral("id")).toString() != kMicrophone);
                });
                done(server->unloadMicrophone(), QStringLiteral("unload microphone"));
                break;
            case Step::MicBack:
                expect(QStringLiteral("microphone back"), kMicReturnMs, [](const QJsonObject& d) {
                    return d.contains(QStringLiteral("microphone")) &&
                           d.value(QStringLiteral("id")).toString() == kMicrophone;
                });
                done(server->loadMicrophone(), QStringLiteral("load microphone"));
                break;
            case Step::AppStart: {
                // Plays to the speakers, not to the card chosen for recording. Its 30 s are longer
                // than either slot in the plan, so the stream is ended by stopApplication and not
                // by running out.
                ToneSpec tone;
                tone.sink = kSpeakers;
                tone.frequency = 660;
                tone.amplitude = 0.3;
                tone.seconds = 30;
                application = server->playTone(tone);
                done(application && application->state() == QProcess::Running,
                     QStringLiteral("start application stream"));
                break;
            }
            case Step::AppStop:
                stopApplication(application);
                break;
            case Step::Kill:
                // Any warning will do here, as output and microphone fail together and either may
                // be reported first.
                expect(QStringLiteral("server killed → warning"), kOutputReactMs,
                       [](const QJsonObject& d) { return d.contains(QStringLiteral("warning")); });
                stopApplication(application);
                done(server->kill(), QStringLiteral("kill server"));
                break;
            case Step::Revive: {
                // One action, two expectations: output and microphone each have to find their way
                // back. The window also includes the time the restart itself takes.
                expect(QStringLiteral("server back → card"), kServerReturnMs,
                       [](const QJsonObject& d) { return isOutputSwitch(d, false, kHeadset); });
                expect(QStringLiteral("server back → microphone"), kServerReturnMs,
                       [](const QJsonObject& d) {
                           return d.contains(QStringLiteral("microphone")) &&
                                  d.value(QStringLiteral("id")).toString() == kMicrophone;
                       });
                QString error;
                // The spare card is loaded only if the restart succeeded. The tracked default is
                // set to the speakers below, so later fallbacks are expected there.
                const bool back =
                    server->restart(error) && server->loadSink(kSpare, QStringLiteral("Запасные"));
                done(back, QStringLiteral("restart server: ") + error);
                defaultSink = kSpeakers;
                break;
            }
            }
        }
        // The loop may have been left between the start and the stop of a stream.
        stopApplication(application);
        // Asked twice: here for the end of the plan, and below for the quiet remainder up to the
        // full length. A call that ended in either part fails the first check.
        const bool ranThrough = recording();
        if (ranThrough)
            waitUntil(totalMs);
        const qint64 recordedFor = clock.elapsed();
        const bool stillRecording = recording();
        sampler.stop();
        const qint64 rssEnd = residentKb();
        rss.emplace_back(clock.elapsed(), rssEnd);

        // Taken directly before the click, so the time needed to finish the file does not count as
        // part of the call.
        const QDateTime stoppedAt = QDateTime::currentDateTimeUtc();
        rig->stop->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig->statusText(), kIdle, kStopMs);
        rig->window->close();
        const QStringList fatal = rig->fatal;
        // The window is destroyed before the library is opened below, so the journal is read only
        // after the recording side is gone. The messages were copied just above because they are
        // lost with the panel.
        rig.reset();
        QVERIFY2(fatal.isEmpty(), qPrintable(fatal.join(QLatin1Char('\n'))));

        Library library(QDir(dataDir).filePath(QStringLiteral("library.sqlite3")));
        const QList<Recording> rows = library.list(QString(), QDate());
        // The data directory belongs to this run, so one call must have left exactly one row.
        QCOMPARE(rows.size(), 1);
        const Recording call = rows.at(0);
        const QJsonArray events = library.events(call.id);

        // Decoded length against the wall clock between the worker's start and
        // the press of the stop button.
        QString decodeError;
        // A missing file gives -1 and fails the length check. A file that decodes to nothing gives
        // 0 frames and fails it by its difference from the wall clock.
        const qsizetype frames =
            QFileInfo::exists(call.path) ? decodeAudio(call.path, {}, &decodeError).size() : -1;
        const double decodedS = frames >= 0 ? double(frames) / kEngineRate : -1.0;
        // A call started at 12:00:00.000 and stopped at 12:10:00.500 lasted 600.5 s. With 600.3 s
        // decoded the difference is -0.2 s, within the limit of 0.3.
        const double wallS = static_cast<double>(call.started.msecsTo(stoppedAt)) / 1000.0;
        const double durationError = decodedS - wallS;

        // Every switch the churn caused, found in the journal.
        for (Expectation& e : expected) {
            // An event is not used up by a match, so one warning may satisfy two expectations
            // whose windows overlap.
            for (const QJsonValue& value : events) {
                const QJsonObject event = value.toObject();
                const QDateTime at = QDateTime::fromString(
                    event.value(QStringLiteral("at")).toString(), Qt::ISODateWithMs);
                // With a window of 4000 ms, an event 3200 ms after the action counts and one at
                // 4500 ms does not, nor does one from before the action.
                const qint64 after = e.from.msecsTo(at);
                if (event.value(QStringLiteral("kind")).toString() == QStringLiteral("source") &&
                    after >= 0 && after <= e.windowMs &&
                    e.matches(event.value(QStringLiteral("details")).toObject())) {
                    e.met = true;
                    break;
                }
            }
        }
        QStringList missed;
        for (const Expectation& e : expected) {
            if (!e.met)
                missed << QStringLiteral("%1 (%2)").arg(e.what, e.from.toString(Qt::ISODateWithMs));
        }

        int outputSwitches = 0;
        int microphoneSwitches = 0;
        int warnings = 0;
        int repeatedWarnings = 0;
        QString previousWarning;
        QStringList repeats;
        // The worker remembers one last warning for both sides, so two sides
        // that fail together alternate and each repeats every second; this
        // counts repeats within one side until that side starts again.
        int sideRepeats = 0;
        QString lastOutputWarning;
        QString lastMicrophoneWarning;
        for (const QJsonValue& value : events) {
            const QJsonObject details =
                value.toObject().value(QStringLiteral("details")).toObject();
            const QString warning = details.value(QStringLiteral("warning")).toString();
            if (details.contains(QStringLiteral("to"))) {
                ++outputSwitches;
                // A switch means this side works again, so the same warning afterwards is a new
                // failure and not a repeat.
                lastOutputWarning.clear();
            }
            if (details.contains(QStringLiteral("microphone"))) {
                ++microphoneSwitches;
                lastMicrophoneWarning.clear();
            }
            if (!warning.isEmpty()) {
                ++warnings;
                // Matched without its first letter, so the word is found with a capital or a small
                // one.
                QString& sideLast = warning.contains(QStringLiteral("икрофон"))
                                        ? lastMicrophoneWarning
                                        : lastOutputWarning;
                if (warning == sideLast)
                    ++sideRepeats;
                sideLast = warning;
                // Only neighbouring events count here. For the warnings A, B, A, B of two failing
                // sides this stays 0 while sideRepeats reaches 2, and only this counter can fail
                // the test.
                if (warning == previousWarning) {
                    ++repeatedWarnings;
                    repeats << warning;
                }
            }
            // Also stored when empty, so an event without a warning between two equal ones breaks
            // the sequence.
            previousWarning = warning;
        }

        qint64 rssReference = -1;
        for (const auto& [atMs, kb] : rss) {
            // Ends up with the last sample inside the limit: up to 60 s in a call of 600 s, up to
            // 10 s in one of 100 s. If even the first sample is later than that, it is used all
            // the same.
            if (rssReference < 0 || atMs <= std::min(kReferenceSampleMs, totalMs / 10))
                rssReference = kb;
        }
        // Growing from 200000 to 215000 kB gives 0.075 and passes. Without a usable reference the
        // value is 1.0, which fails the check.
        const double rssGrowth =
            rssReference > 0 ? double(rssEnd - rssReference) / double(rssReference) : 1.0;

        int qtTotal = 0;
        int qtRun = 0;
        QString qtRunText;
        {
            std::lock_guard<std::mutex> lock(qtWarnings.mutex);
            qtTotal = qtWarnings.total;
            qtRun = qtWarnings.longestRun;
            qtRunText = qtWarnings.longestText;
        }

        // The verdicts are worked out before anything is printed and are checked only at the end,
        // because the first failed check returns and would hide the table.
        const bool ready = call.status == RecordingStatus::Ready;
        const bool lengthOk = frames >= 0 && std::abs(durationError) <= kMaxDurationErrorS;
        // The absolute value also rejects a fall of more than 10 %, not only growth.
        const bool memoryOk = std::abs(rssGrowth) <= kMaxRssGrowth;
        const bool journalOk = missed.isEmpty();
        const bool ranOk = ranThrough && stillRecording && failedActions.isEmpty();

        QString table;
        table += QStringLiteral("\nSoak: %1 s call, %2 churn actions, %3 message boxes\n")
                     .arg(double(recordedFor) / 1000.0, 0, 'f', 1)
                     .arg(actions)
                     .arg(closer.boxes.size());
        // The heading goes through the same function to get the same widths, and its "ok" is then
        // replaced by the column's title.
        table +=
            row(QStringLiteral("check"), QStringLiteral("measured"), QStringLiteral("limit"), true)
                .replace(QStringLiteral("| ok |"), QStringLiteral("| result |"));
        table += row(QStringLiteral("recorded through the churn"),
                     QStringLiteral("%1 / %2 s").arg(recordedFor / 1000).arg(totalMs / 1000),
                     QStringLiteral("whole call"), ranOk);
        table += row(QStringLiteral("status"), recordingStatusToText(call.status),
                     QStringLiteral("ready"), ready);
        table += row(QStringLiteral("decoded − wall clock"),
                     QStringLiteral("%1 − %2 = %3 s")
                         .arg(decodedS, 0, 'f', 3)
                         .arg(wallS, 0, 'f', 3)
                         .arg(durationError, 0, 'f', 3),
                     QStringLiteral("±0.3 s"), lengthOk);
        table += row(QStringLiteral("library duration"),
                     QStringLiteral("%1 s").arg(double(call.durationMs) / 1000.0, 0, 'f', 3),
                     QStringLiteral("(info)"), true);
        for (const QString& group : {QStringLiteral("card"), QStringLiteral("default"),
                                     QStringLiteral("microphone"), QStringLiteral("server")}) {
            int all = 0;
            int found = 0;
            for (const Expectation& e : expected) {
                // Groups by the first word of the description. A group without expectations shows
                // 0 / 0 and passes, as happens in a call too short for any cycle.
                if (e.what.section(QLatin1Char(' '), 0, 0) == group) {
                    ++all;
                    found += e.met ? 1 : 0;
                }
            }
            table += row(QStringLiteral("journal: %1 switches").arg(group),
                         QStringLiteral("%1 / %2").arg(found).arg(all), QStringLiteral("all"),
                         found == all);
        }
        table += row(QStringLiteral("source events: output/mic/warn"),
                     QStringLiteral("%1 / %2 / %3")
                         .arg(outputSwitches)
                         .arg(microphoneSwitches)
                         .arg(warnings),
                     QStringLiteral("(info)"), true);
        table += row(QStringLiteral("VmRSS first minute → end"),
                     QStringLiteral("%1 → %2 kB (%3%)")
                         .arg(rssReference)
                         .arg(rssEnd)
                         .arg(rssGrowth * 100, 0, 'f', 1),
                     QStringLiteral("±10 %"), memoryOk);
        table += row(QStringLiteral("journal warnings back to back"),
                     QString::number(repeatedWarnings), QStringLiteral("0"), repeatedWarnings == 0);
        table += row(QStringLiteral("same-side warning repeats"), QString::number(sideRepeats),
                     QStringLiteral("(info)"), true);
        table +=
            row(QStringLiteral("Qt warnings: total / longest run"),
                QStringLiteral("%1 / %2").arg(qtTotal).arg(qtRun), QStringLiteral("(info)"), true);
        if (!qtRunText.isEmpty())
            table += QStringLiteral("Qt warning repeated most: %1\n").arg(qtRunText.left(160));
        for (const QString& action : failedActions)
            table += QStringLiteral("action failed: %1\n").arg(action);
        for (const QString& miss : missed)
            table += QStringLiteral("not in journal: %1\n").arg(miss);
        for (const QString& repeat : repeats)
            table += QStringLiteral("repeated warning: %1\n").arg(repeat);
        for (const MessageBoxCloser::Box& box : closer.boxes)
            table += QStringLiteral("message box: %1: %2\n").arg(box.title, box.text);
        if (!call.details.value(QStringLiteral("error")).toString().isEmpty())
            table += QStringLiteral("recording error: %1\n")
                         .arg(call.details.value(QStringLiteral("error")).toString());
        if (!decodeError.isEmpty())
            table += QStringLiteral("decode error: %1\n").arg(decodeError);
        // Written directly to the standard output and flushed, so the table appears even if a
        // check below fails.
        std::fputs(table.toUtf8().constData(), stdout);
        std::fflush(stdout);

        // Lets a person read the whole journal after the temporary root is gone.
        const QString journalCopy = qEnvironmentVariable("TEMBREL_SOAK_JOURNAL");
        // Also done ahead of the checks, so a failed run leaves its journal behind for reading.
        if (!journalCopy.isEmpty()) {
            QFile file(journalCopy);
            if (file.open(QIODevice::WriteOnly))
                file.write(QJsonDocument(events).toJson());
        }

        QVERIFY2(ranOk, "the call did not record through the whole churn");
        QVERIFY(ready);
        QVERIFY(lengthOk);
        // The message names each expected switch that was not found, with the time of its action,
        // so it can be looked up in the journal copy.
        QVERIFY2(journalOk, qPrintable(missed.join(QStringLiteral("; "))));
        QVERIFY(memoryOk);
        QVERIFY2(repeatedWarnings == 0, qPrintable(repeats.join(QStringLiteral("; "))));
    }
};

// Sets the watchdog's limit before the test library starts: for the default length (600 + 600) *
// 1000 = 1200000 ms, twenty minutes. A value already in the environment is kept. The sum is done
// in 64 bits, so a very long soak does not overflow.
int main(int argc, char** argv)
{
    // A ten-minute call outlasts the test library's five-minute watchdog.
    if (qEnvironmentVariableIsEmpty("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT",
                QByteArray::number((qint64(soakSeconds()) + kWatchdogSlackSeconds) * 1000));
    // The full application class is needed, as the test shows real widgets.
    QApplication app(argc, argv);
    SoakTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_soak.moc"
