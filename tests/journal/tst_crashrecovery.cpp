/*
 * Checks recovery with a real process death: this test program starts itself as a child that
 * records a tone, kills it, and opens a journal on the same data folder. The rig must exist before
 * the child, since it prepares the folders and settings, but its window opens only after the child
 * has ended. Recovery is then checked in the table, on disk, in the player and finally in the
 * library itself.
 */
#include "library/library.h"
#include "tests/journal/journalrig.h"
#include "tests/support/messageboxcloser.h"
#include "tests/support/soundserver.h"
#include "widgets/waveformtimeline.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QTextEdit>
#include <QtTest>

#include <memory>

using tb::WaveformTimeline;
using tb::test::JournalRig;

namespace {

constexpr int kRecordTimeoutMs = 30000;
// Multiplied by 16 for wav, whose uncompressed audio grows much faster: 65536 bytes there, 4096
// for opus and mp3.
constexpr qint64 kEnoughBytes = 4096;
constexpr int kRecoveryTimeoutMs = 30000;

// Returns bare file names, so callers put the folder in front.
QStringList partFiles(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("*.part")}, QDir::Files);
}

} // namespace

// A call whose process dies mid-way is recovered from its ".part" file.
class CrashRecoveryTest : public QObject
{
    Q_OBJECT

private slots:
    // Each value serves both as the format setting and as the extension expected before ".part".
    void recoverAfterKill_data()
    {
        QTest::addColumn<QString>("format");
        QTest::newRow("opus") << "opus";
        QTest::newRow("wav") << "wav";
        QTest::newRow("mp3") << "mp3";
    }

    void recoverAfterKill()
    {
        QFETCH(QString, format);
        auto server = tb::test::SoundServer::shared();
        QVERIFY(server);
        tb::test::ToneSpec tone;
        tone.seconds = 30;
        // Held until the test function returns, so the tone's process object outlives the
        // recording.
        const std::unique_ptr<QProcess> caller = server->playTone(tone);
        QVERIFY(caller);

        auto rig = std::make_unique<JournalRig>(QStringLiteral("crash-") + format);
        {
            QSettings store;
            store.setValue(QStringLiteral("audio/format"), format);
            // Written out now because the child reads the settings in a process of its own.
            store.sync();
        }
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The same executable with exactly two arguments takes the recording branch in main()
        // instead of running the tests.
        child.start(QCoreApplication::applicationFilePath(),
                    {QLatin1String(tb::test::kRecordUntilKilledArgument), rig->dataDir});
        QVERIFY(child.waitForStarted());
        // Killed once the encoder has written real audio, as in a crash mid-call.
        QTRY_VERIFY_WITH_TIMEOUT(
            partFiles(rig->folder).size() == 1 &&
                QFileInfo(rig->folder + QLatin1Char('/') + partFiles(rig->folder).constFirst())
                        .size() > kEnoughBytes * (format == "wav" ? 16 : 1),
            kRecordTimeoutMs);
        // Lets the recording run on past the size threshold before it is cut off.
        QTest::qWait(1500);
        // On Unix this is SIGKILL, which the child cannot handle, so it gets no chance to finish
        // the file.
        child.kill();
        QVERIFY(child.waitForFinished());
        const QString part = rig->folder + QLatin1Char('/') + partFiles(rig->folder).constFirst();
        QVERIFY(part.endsWith(QLatin1Char('.') + format + QStringLiteral(".part")));
        QString finalPath = part;
        // Drops the five characters of ".part": "call.opus.part" becomes "call.opus".
        finalPath.chop(5);

        rig->open();
        QCOMPARE(rig->rowCount(), 1);
        QCOMPARE(rig->column(5), QStringList{QStringLiteral("Нуждается в восстановлении")});
        // Created before the click so that it is in place for any message box the recovery raises;
        // the check below expects none.
        tb::test::MessageBoxCloser closer;
        rig->named(QStringLiteral("recover"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig->column(5), QStringList{QStringLiteral("Готово")},
                                  kRecoveryTimeoutMs);
        // The message may be evaluated even when the check passes, so at(0) is guarded against an
        // empty list.
        QVERIFY2(closer.boxes.isEmpty(),
                 qPrintable(closer.boxes.isEmpty() ? QString() : closer.boxes.at(0).text));
        QVERIFY(!QFile::exists(part));
        QVERIFY(QFile::exists(finalPath));
        QVERIFY(rig->details()->toPlainText().contains(QStringLiteral("Файл: ") + finalPath));
        QVERIFY(
            rig->details()->toPlainText().contains(QStringLiteral(" · Восстановлена из файла ")));

        // The recovered file plays and shows its waveform.
        auto* seek = rig->journal()->findChild<WaveformTimeline*>(QStringLiteral("playbackSeek"));
        QCOMPARE(seek->audioFile(), finalPath);
        // The waveform arrives later than the file name, and max_element below must not be
        // dereferenced on an empty range.
        QTRY_VERIFY_WITH_TIMEOUT(!seek->waveform().isEmpty(), kRecoveryTimeoutMs);
        // A peak above 0.05 shows that the recovered file holds sound and not just silence.
        QVERIFY(*std::max_element(seek->waveform().cbegin(), seek->waveform().cend()) > 0.05f);
        rig->named(QStringLiteral("playbackPlay"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(rig->named(QStringLiteral("playbackPause"))->isEnabled(),
                                 kRecoveryTimeoutMs);
        // Waits for the position to move, since an enabled pause button alone does not prove that
        // playback advances.
        QTRY_VERIFY_WITH_TIMEOUT(seek->value() > 200, kRecoveryTimeoutMs);
        rig->named(QStringLiteral("playbackPause"))->click();

        // Copied because the rig is destroyed next, which closes the window before the library is
        // read directly.
        const QString dataDir = rig->dataDir;
        rig.reset();
        tb::Library library(QDir(dataDir).filePath(QStringLiteral("library.sqlite3")));
        const tb::Recording stored = library.list(QString(), QDate()).constFirst();
        QCOMPARE(stored.path, finalPath);
        QCOMPARE(stored.status, tb::RecordingStatus::Ready);
        // Without this flag the loop would also pass when there is no "recovered" event at all.
        bool recovered = false;
        for (const QJsonValue& event : library.events(stored.id)) {
            const QJsonObject object = event.toObject();
            if (object.value(QStringLiteral("kind")).toString() == QLatin1String("recovered")) {
                // The extra parentheses keep the comma inside the braces from splitting the
                // macro's arguments.
                QCOMPARE(object.value(QStringLiteral("details")).toObject(),
                         (QJsonObject{{QStringLiteral("partial"), part}}));
                recovered = true;
            }
        }
        QVERIFY(recovered);
    }
};

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    // Runs before the branch so that parent and child find the same settings.
    tb::test::setProgramIdentity();
    // Has to come before qExec(), which would try to parse the child's argument as a test option.
    if (argc == 3 && qstrcmp(argv[1], tb::test::kRecordUntilKilledArgument) == 0)
        return tb::test::recordUntilKilled(QString::fromLocal8Bit(argv[2]));
    CrashRecoveryTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_crashrecovery.moc"
