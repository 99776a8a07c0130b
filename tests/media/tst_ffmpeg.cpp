/*
 * Checks how the paths of ffmpeg and ffprobe are found and how pieces of an ffmpeg command line
 * are built. The lookup tests place small scripts in three spots, tools beside the program, a
 * Resources folder next to it and a folder on PATH, and compare which one wins. init clears these
 * spots and both override variables before each test, as a leftover tool would change the next
 * result. The argument tests touch no files and compare exact strings.
 */
#include "media/ffmpeg.h"
#include "tests/support/mediafiles.h"
#include "tests/support/testpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimeZone>
#include <QtTest>

using namespace tb;

// This test runs from a folder of its own, so the tools it places beside itself
// are never seen by the other media tests.
class FfmpegTest : public QObject
{
    Q_OBJECT

private:
    QString appDir() const { return QCoreApplication::applicationDirPath(); }
    // init makes this the only folder on PATH, so an ffmpeg installed on the machine cannot affect
    // the results.
    QString pathDir() const { return test::testRoot() + QStringLiteral("/path-bin"); }

    // The script is there to be found, not run. Without the executable bit it stands for a file of
    // the right name that must be passed over.
    static void makeTool(const QString& path, bool executable = true)
    {
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QVERIFY(test::writeScript(path, "exit 0"));
        if (!executable)
            QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }

    // Deletes both folders with all their content, so the test program must not share its location
    // with real tools.
    void removeBesideProgram()
    {
        QDir(appDir() + QStringLiteral("/tools")).removeRecursively();
        QDir(appDir() + QStringLiteral("/../Resources")).removeRecursively();
    }

private slots:
    void init()
    {
        removeBesideProgram();
        QDir(pathDir()).removeRecursively();
        QVERIFY(QDir().mkpath(pathDir()));
        qunsetenv("TEMBREL_FFMPEG");
        qunsetenv("TEMBREL_FFPROBE");
        qputenv("PATH", pathDir().toLocal8Bit());
    }

    // init alone would leave the last test's tools on disk after the run.
    void cleanup() { removeBesideProgram(); }

    // The override wins over a tool that does exist, and it is returned unchanged even if it is
    // relative, contains a space or leads nowhere.
    void overrideIsTakenAsGiven()
    {
        makeTool(appDir() + QStringLiteral("/tools/ffmpeg"));
        qputenv("TEMBREL_FFMPEG", "no/such ffmpeg");
        qputenv("TEMBREL_FFPROBE", "/nowhere/ffprobe");
        QCOMPARE(ffmpegPath(), QStringLiteral("no/such ffmpeg"));
        QCOMPARE(ffprobePath(), QStringLiteral("/nowhere/ffprobe"));

        // A variable that is set but empty counts as not set, so the normal lookup takes over.
        qputenv("TEMBREL_FFMPEG", "");
        QCOMPARE(ffmpegPath(), appDir() + QStringLiteral("/tools/ffmpeg"));
    }

    void besideProgramWinsOverPath()
    {
        makeTool(pathDir() + QStringLiteral("/ffmpeg"));
        makeTool(appDir() + QStringLiteral("/tools/ffmpeg"));
        QCOMPARE(ffmpegPath(), appDir() + QStringLiteral("/tools/ffmpeg"));
        // ffprobe is looked up by its own name only.
        QCOMPARE(ffprobePath(), QString());
    }

    void unusableCandidatesAreSkipped()
    {
        makeTool(pathDir() + QStringLiteral("/ffmpeg"));
        makeTool(appDir() + QStringLiteral("/tools/ffmpeg"), false);
        QCOMPARE(ffmpegPath(), pathDir() + QStringLiteral("/ffmpeg"));

        // A folder of that name has the executable bit but is no program.
        QVERIFY(QFile::remove(appDir() + QStringLiteral("/tools/ffmpeg")));
        QVERIFY(QDir().mkpath(appDir() + QStringLiteral("/tools/ffmpeg")));
        QCOMPARE(ffmpegPath(), pathDir() + QStringLiteral("/ffmpeg"));
    }

    // The path is expected with its "/.." still in it, joined and not normalised. Once both places
    // hold the tool, the tools folder beside the program comes first.
    void resourcesFolderInJoinedForm()
    {
        makeTool(appDir() + QStringLiteral("/../Resources/tools/ffprobe"));
        QCOMPARE(ffprobePath(), appDir() + QStringLiteral("/../Resources/tools/ffprobe"));
        makeTool(appDir() + QStringLiteral("/tools/ffprobe"));
        QCOMPARE(ffprobePath(), appDir() + QStringLiteral("/tools/ffprobe"));
    }

    // The result follows the file as it appears and disappears, so a tool installed while the
    // program runs is found without a restart.
    void nothingFoundAndNotCached()
    {
        QCOMPARE(ffmpegPath(), QString());
        QCOMPARE(ffprobePath(), QString());
        makeTool(pathDir() + QStringLiteral("/ffmpeg"));
        QCOMPARE(ffmpegPath(), pathDir() + QStringLiteral("/ffmpeg"));
        QVERIFY(QFile::remove(pathDir() + QStringLiteral("/ffmpeg")));
        QCOMPARE(ffmpegPath(), QString());
    }

    // Opus gets 64k for one channel and 96k for two, while the MP3 and WAV rows show one setting
    // each. The value 7 matches no known format and must fall back to the Opus arguments.
    void codecArgumentsPerFormat_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QString>("expected");
        QTest::newRow("opus") << int(AudioFormat::Opus) << 1
                              << "-c:a libopus -b:a 64k -vbr on -application voip -f opus "
                                 "-page_duration 100000";
        QTest::newRow("opus, both sides")
            << int(AudioFormat::Opus) << 2
            << "-c:a libopus -b:a 96k -vbr on -application voip -f opus -page_duration 100000";
        QTest::newRow("mp3") << int(AudioFormat::Mp3) << 1 << "-c:a libmp3lame -b:a 128k -f mp3";
        QTest::newRow("wav") << int(AudioFormat::Wav) << 2 << "-c:a pcm_s16le -rf64 auto -f wav";
        QTest::newRow("unknown value") << 7 << 1
                                       << "-c:a libopus -b:a 64k -vbr on -application voip -f "
                                          "opus -page_duration 100000";
    }

    void codecArgumentsPerFormat()
    {
        QFETCH(int, format);
        QFETCH(int, channels);
        QFETCH(QString, expected);
        // Splitting at spaces works because no single argument here contains one.
        QCOMPARE(codecArguments(static_cast<AudioFormat>(format), channels),
                 expected.split(QLatin1Char(' ')));
        // A copy keeps the container and everything said about it.
        const QStringList copy = copyArguments(static_cast<AudioFormat>(format));
        QCOMPARE(copy.mid(0, 2), (QStringList{QStringLiteral("-c:a"), QStringLiteral("copy")}));
        // From the full list, a copy keeps what starts at "-f": "-f opus -page_duration 100000"
        // for Opus, but just "-f wav" for WAV, as its "-rf64 auto" stands before that point. The
        // search matches whole arguments, so "-rf64" is not mistaken for "-f".
        QCOMPARE(copy.mid(2),
                 expected.split(QLatin1Char(' '))
                     .mid(expected.split(QLatin1Char(' ')).indexOf(QStringLiteral("-f"))));
    }

    void creationTimeInUtcWithMilliseconds()
    {
        const QDateTime local(QDate(2024, 3, 1), QTime(12, 30, 5, 250), QTimeZone(3 * 3600));
        QCOMPARE(creationTimeArgument(local),
                 QStringLiteral("creation_time=2024-03-01T09:30:05.250Z"));
        // One hour behind UTC, so midnight becomes 01:00. Zero milliseconds are still written out
        // as ".000".
        const QDateTime midnight(QDate(2024, 1, 1), QTime(0, 0), QTimeZone(-3600));
        QCOMPARE(creationTimeArgument(midnight),
                 QStringLiteral("creation_time=2024-01-01T01:00:00.000Z"));
    }

    void fileArgumentNeverLooksLikeAnOption()
    {
        QCOMPARE(fileArgument(QStringLiteral("/a/b c.opus")), QStringLiteral("/a/b c.opus"));
        // An absolute path starts with a slash, so a file named "-y" can no longer be read as an
        // option.
        const QString relative = fileArgument(QStringLiteral("-y"));
        QVERIFY(QDir::isAbsolutePath(relative));
        QVERIFY(relative.endsWith(QStringLiteral("/-y")));
        // ffmpeg would take the "concat:" prefix for a protocol; behind a folder path it is part
        // of a file name.
        QVERIFY(QDir::isAbsolutePath(fileArgument(QStringLiteral("concat:a|b"))));
    }
};

// The core application is needed here too, because the folder of the program is asked from it.
QTEST_GUILESS_MAIN(FfmpegTest)
#include "tst_ffmpeg.moc"
