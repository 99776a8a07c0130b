#include "tests/support/audioanalysis.h"
#include "tests/support/messageboxcloser.h"
#include "tests/support/soundserver.h"
#include "tests/window/windowrig.h"

#include <QProcess>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

using namespace tb;
using namespace tb::test;

namespace {

constexpr int kStartMs = 20000;
constexpr int kStopMs = 30000;
// The library reports every second; the first report after the disk filled
// meets it, with a generous margin for a loaded machine.
constexpr int kNoticeMs = 20000;
constexpr double kToneFloor = 0.02;
constexpr auto kDataSize = "size=4m";
constexpr int kFillChunk = 65536;

const QString kRecording = QStringLiteral("● Записываем");
const QString kIdle = QStringLiteral("Готов к записи");

bool privateMounts = false;
QString mountProblem;

// Writes into the folder's file system until it has no room left; the file
// is removed to free the room again.
bool fill(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    const std::vector<char> chunk(kFillChunk, 'x');
    bool full = false;
    for (;;) {
        const ssize_t written = ::write(fd, chunk.data(), chunk.size());
        if (written < 0) {
            full = errno == ENOSPC;
            break;
        }
    }
    // The last partial pages too.
    while (full && ::write(fd, chunk.data(), 1) == 1) {
    }
    ::close(fd);
    return full;
}

} // namespace

// The library's disk fills during a call: the call goes on, the panel says
// why its details are not stored, and they are stored once there is room.
// The data folder is a small tmpfs in a mount namespace of this test's own.
class WindowDiskFullTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<SoundServer> server;
    std::unique_ptr<QProcess> callTone;
    std::unique_ptr<QProcess> micTone;
    QStringList mounts;
    int counter = 0;

    // A fresh data folder on a tmpfs of its own, or empty (mountProblem says why).
    QString mountedDataDir()
    {
        const QString dir = dataDirFor(QStringLiteral("full%1").arg(++counter));
        QDir().mkpath(dir);
        if (!privateMounts)
            return QString();
        if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, kDataSize) != 0) {
            mountProblem = QString::fromLocal8Bit(std::strerror(errno));
            return QString();
        }
        mounts << dir;
        return dir;
    }

    static QLabel* warningOf(WindowRig& rig) { return rig.named<QLabel>("libraryWarning"); }

    static bool startAndWait(WindowRig& rig)
    {
        rig.record->click();
        return QTest::qWaitFor([&] { return rig.statusText() == kRecording; }, kStartMs);
    }

    static bool waitWarning(WindowRig& rig, bool shown)
    {
        return QTest::qWaitFor(
            [&] {
                QLabel* label = warningOf(rig);
                return label && label->isVisible() == shown;
            },
            kNoticeMs);
    }

    static bool recordFor(int ms)
    {
        // The call runs meanwhile; nothing is being waited for but the time.
        QTest::qWait(ms);
        return true;
    }

private slots:
    void initTestCase()
    {
        initWindowTestProcess();
        server = SoundServer::shared();
        QVERIFY(server);
        ToneSpec call;
        call.frequency = 440;
        call.amplitude = 0.3;
        call.seconds = 900;
        callTone = server->playTone(call);
        ToneSpec mic = call;
        mic.sink = QLatin1String(SoundServer::kMicFeed);
        mic.frequency = 1000;
        mic.applicationName = QStringLiteral("Голос");
        mic.binary = QStringLiteral("voice");
        micTone = server->playTone(mic);
        QVERIFY(callTone && micTone);
    }

    void cleanupTestCase()
    {
        callTone.reset();
        micTone.reset();
        for (const QString& dir : std::as_const(mounts))
            ::umount2(QFile::encodeName(dir).constData(), MNT_DETACH);
    }

    void callGoesOnAndIsStoredOnceThereIsRoom()
    {
        const QString dataDir = mountedDataDir();
        if (dataDir.isEmpty())
            QSKIP(qPrintable(
                QStringLiteral(
                    "a full disk cannot be made here (a private tmpfs needs CAP_SYS_ADMIN): ") +
                mountProblem));
        Settings settings = testSettings(QStringLiteral("full-call"));
        settings.microphoneEnabled = true;
        saveSettings(settings);
        const QString filler = QDir(dataDir).filePath(QStringLiteral("filler"));
        MessageBoxCloser closer;
        QString id;
        {
            WindowRig rig(dataDir);
            TB_VERIFY_RIG(rig);
            QVERIFY(warningOf(rig));
            rig.window->show();
            QVERIFY(startAndWait(rig));
            id = rig.rows().value(0).id;
            QVERIFY(recordFor(1500));

            QVERIFY(fill(filler));
            QVERIFY(waitWarning(rig, true));
            QVERIFY2(warningOf(rig)->text().contains(QStringLiteral("закончилось место")),
                     qPrintable(warningOf(rig)->text()));
            QCOMPARE(rig.statusText(), kRecording);
            // Events of the full stretch wait with the rest.
            rig.pause->click();
            QTRY_COMPARE(rig.statusText(), QStringLiteral("На паузе"));
            rig.pause->click();
            QTRY_COMPARE(rig.statusText(), kRecording);
            QVERIFY(recordFor(2500));
            QCOMPARE(rig.statusText(), kRecording);
            QVERIFY(warningOf(rig)->isVisible());

            QVERIFY(QFile::remove(filler));
            QVERIFY(waitWarning(rig, false));
            QVERIFY(recordFor(1000));
            rig.stop->click();
            QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kIdle, kStopMs);
            QTRY_COMPARE(rig.rows().value(0).status, RecordingStatus::Ready);
            QVERIFY(rig.fatalMessages.isEmpty());
        }
        QVERIFY2(closer.boxes.isEmpty(), qPrintable(closer.boxes.value(0).text));

        const Recording row = libraryRows(dataDir).value(0);
        QCOMPARE(row.id, id);
        QCOMPARE(row.status, RecordingStatus::Ready);
        QVERIFY(!row.path.endsWith(QStringLiteral(".part")));
        QVERIFY(QFileInfo::exists(row.path));
        QVERIFY(!QFileInfo::exists(row.path + QStringLiteral(".part")));
        const QStringList kinds = eventKinds(libraryEvents(dataDir, id));
        QVERIFY2(kinds.indexOf(QStringLiteral("pause")) >= 0 &&
                     kinds.indexOf(QStringLiteral("resume")) >
                         kinds.indexOf(QStringLiteral("pause")),
                 qPrintable(kinds.join(QLatin1Char(' '))));

        QString error;
        const QList<float> samples = decodeAudio(row.path, {}, &error);
        QVERIFY2(!samples.isEmpty(), qPrintable(error));
        const qint64 decodedMs = samples.size() / 48;
        QVERIFY2(decodedMs >= 4000, qPrintable(QString::number(decodedMs)));
        QVERIFY2(qAbs(decodedMs - row.durationMs) < 300,
                 qPrintable(QStringLiteral("%1 vs %2").arg(decodedMs).arg(row.durationMs)));
        // Both sides are heard all through, the full stretch included.
        for (const qsizetype at :
             {samples.size() / 4, samples.size() / 2, samples.size() * 3 / 4}) {
            QVERIFY2(toneAmplitude(samples, 440, at, 24000) > kToneFloor,
                     qPrintable(QString::number(at)));
            QVERIFY2(toneAmplitude(samples, 1000, at, 24000) > kToneFloor,
                     qPrintable(QString::number(at)));
        }
    }

    void quitWhileFullKeepsThePart_data()
    {
        QTest::addColumn<bool>("callEndedFirst");
        QTest::newRow("quit during the call") << false;
        QTest::newRow("call ended, then quit") << true;
    }

    void quitWhileFullKeepsThePart()
    {
        QFETCH(bool, callEndedFirst);
        const QString dataDir = mountedDataDir();
        if (dataDir.isEmpty())
            QSKIP(qPrintable(
                QStringLiteral(
                    "a full disk cannot be made here (a private tmpfs needs CAP_SYS_ADMIN): ") +
                mountProblem));
        saveSettings(testSettings(QStringLiteral("full-quit")));
        const QString filler = QDir(dataDir).filePath(QStringLiteral("filler"));
        MessageBoxCloser closer;
        QString part;
        {
            WindowRig rig(dataDir);
            rig.window->show();
            QVERIFY(startAndWait(rig));
            part = rig.rows().value(0).path;
            QVERIFY(part.endsWith(QStringLiteral(".part")));
            QVERIFY(recordFor(1500));
            QVERIFY(fill(filler));
            QVERIFY(waitWarning(rig, true));
            if (callEndedFirst) {
                rig.stop->click();
                QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kIdle, kStopMs);
                // The call is finished under its final name, which the
                // library has not taken yet.
                QVERIFY(!QFileInfo::exists(part));
                QVERIFY(warningOf(rig)->isVisible());
            }
            QVERIFY(rig.fatalMessages.isEmpty());
        }
        QVERIFY2(closer.boxes.isEmpty(), qPrintable(closer.boxes.value(0).text));
        // The program has gone with the disk still full: the file is where
        // the library says it is.
        QVERIFY(QFileInfo::exists(part));
        QVERIFY(!QFileInfo::exists(part.left(part.size() - 5)));
        QCOMPARE(libraryRows(dataDir).value(0).path, part);

        QVERIFY(QFile::remove(filler));
        {
            WindowRig rig(dataDir);
            QVERIFY(rig.fatalMessages.isEmpty());
        }
        const Recording row = libraryRows(dataDir).value(0);
        QCOMPARE(row.status, RecordingStatus::Interrupted);
        QCOMPARE(row.path, part);
        const QList<float> samples = decodeAudio(part);
        QVERIFY2(samples.size() / 48 >= 1500, qPrintable(QString::number(samples.size() / 48)));
        QVERIFY(toneAmplitude(samples, 440, samples.size() / 2, 24000) > kToneFloor);
    }
};

// Moves into a mount namespace of its own where it can (before any thread
// exists, which the call requires), so that the tmpfs it mounts is seen by
// nobody else and goes away with it.
int main(int argc, char** argv)
{
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        privateMounts = true;
    else
        mountProblem = QString::fromLocal8Bit(std::strerror(errno));
    QApplication app(argc, argv);
    WindowDiskFullTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windowdiskfull.moc"
