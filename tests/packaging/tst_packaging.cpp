/*
 * Installs the existing build tree with cmake, packs it with cpack, and checks both results from
 * outside, as files and as a program that is run. Each external tool goes through one blocking
 * helper that returns exit code and output together, so a check can show the tool's own words when
 * it fails. The two cases share no state beyond the test root, where each works in its own
 * directories, so either can run alone. Both need the project to be built beforehand.
 */
#include "tests/support/testpaths.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {

// Every size the desktop's icon theme asks for.
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

} // namespace

// What a distribution user gets: the installed tree and the Debian package.
class PackagingTest : public QObject
{
    Q_OBJECT

    struct Run
    {
        // Stays -1 when the program did not start or did not finish in time; -2 stands for a
        // crash.
        int exitCode = -1;
        QString out;
        QString err;
    };

    static Run run(const QString& program, const QStringList& arguments,
                   const QString& workingDir = QString(), int timeoutMs = 300000)
    {
        QProcess process;
        if (!workingDir.isEmpty())
            process.setWorkingDirectory(workingDir);
        process.start(program, arguments);
        Run result;
        // False on a failed start as well as on a timeout, so a missing tool shows up as -1 with
        // both texts empty.
        if (!process.waitForFinished(timeoutMs))
            return result;
        // After a crash exitCode() means nothing, hence a value of its own that cannot pass for
        // success.
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    static QString root(const QString& name) { return QDir(tb::test::testRoot()).filePath(name); }

private slots:
    void installedTree()
    {
        const QString prefix = root(QStringLiteral("prefix"));
        const Run install = run(QStringLiteral("cmake"),
                                {QStringLiteral("--install"), QStringLiteral(TEMBREL_BUILD_DIR),
                                 QStringLiteral("--prefix"), prefix});
        QVERIFY2(install.exitCode == 0, qPrintable(install.err));

        QVERIFY(QFileInfo(prefix + QStringLiteral("/bin/tembrel")).isExecutable());
        const QString desktop = prefix + QStringLiteral("/share/applications/tembrel.desktop");
        const QString metainfo =
            prefix + QStringLiteral("/share/metainfo/org.tembrel.Tembrel.metainfo.xml");
        QVERIFY(QFileInfo::exists(desktop));
        QVERIFY(QFileInfo::exists(metainfo));
        for (const int size : kIconSizes) {
            const QImage icon(
                prefix + QStringLiteral("/share/icons/hicolor/%1x%1/apps/tembrel.png").arg(size));
            // A missing or unreadable file loads as a null image of size 0x0, so this comparison
            // covers existence too.
            QCOMPARE(icon.size(), QSize(size, size));
            QVERIFY(icon.hasAlphaChannel());
        }
        QVERIFY(QFileInfo::exists(
            prefix + QStringLiteral("/share/icons/hicolor/scalable/apps/tembrel.svg")));

        // QSKIP leaves the whole function, so the checks above have counted by then and all those
        // below are passed over.
        if (QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty())
            QSKIP("desktop-file-validate is not installed");
        const Run entry = run(QStringLiteral("desktop-file-validate"), {desktop});
        // The validator may print remarks and still exit with 0; those fail the test too.
        QVERIFY2(entry.exitCode == 0 && entry.out.trimmed().isEmpty(),
                 qPrintable(entry.out + entry.err));
        QFile file(desktop);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        // The newlines on both sides pin the whole line: "Icon=tembrel-dev" would not match.
        QVERIFY(text.contains(QStringLiteral("\nIcon=tembrel\n")));
        QVERIFY(text.contains(QStringLiteral("\nCategories=AudioVideo;Audio;Recorder;\n")));
        QVERIFY(text.contains(
            QStringLiteral("\nComment=Запись созвонов и локальная библиотека аудио\n")));

        if (QStandardPaths::findExecutable(QStringLiteral("appstreamcli")).isEmpty())
            QSKIP("appstreamcli is not installed");
        // Without network access the result does not depend on whether linked pages can be
        // reached.
        const Run stream = run(QStringLiteral("appstreamcli"),
                               {QStringLiteral("validate"), QStringLiteral("--no-net"), metainfo});
        QVERIFY2(stream.exitCode == 0, qPrintable(stream.out + stream.err));
    }

    void debianPackage()
    {
        const QString build = QStringLiteral(TEMBREL_BUILD_DIR);
        const QString output = root(QStringLiteral("deb"));
        QDir().mkpath(output);
        // Run inside the build directory, where cpack looks for its configuration by default; -B
        // sends the package elsewhere.
        const Run pack =
            run(QStringLiteral("cpack"),
                {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), output}, build);
        QVERIFY2(pack.exitCode == 0, qPrintable(pack.out + pack.err));
        const QStringList debs =
            QDir(output).entryList({QStringLiteral("tembrel_*.deb")}, QDir::Files);
        // Exactly one: a package left from another version would make the choice below ambiguous.
        QCOMPARE(debs.size(), 1);
        QCOMPARE(debs.constFirst(), QStringLiteral("tembrel_" TEMBREL_VERSION "_amd64.deb"));
        const QString deb = QDir(output).filePath(debs.constFirst());

        const Run depends =
            run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb, QStringLiteral("Depends")});
        QCOMPARE(depends.exitCode, 0);
        for (const char* package :
             {"libqt6core6", "libqt6widgets6", "libqt6multimedia6", "libqt6sql6-sqlite",
              "libqt6network6", "libpulse0", "libsoxr0", "libspeexdsp1",
              "libwebrtc-audio-processing1", "libsodium23", "ffmpeg"})
            QVERIFY2(depends.out.contains(QLatin1String(package)), package);

        // Every dependency named is a real package of this distribution.
        for (QString entry : depends.out.trimmed().split(QLatin1Char(','))) {
            // Cuts the version condition off: "libc6 (>= 2.34)" becomes "libc6". Of alternatives
            // such as "a | b" only the first is looked up.
            entry = entry.trimmed().section(QLatin1Char(' '), 0, 0);
            const Run known = run(QStringLiteral("apt-cache"), {QStringLiteral("show"), entry});
            QVERIFY2(known.exitCode == 0, qPrintable(entry));
        }

        const QString unpacked = root(QStringLiteral("unpacked"));
        // Only unpacks the files: nothing is installed, no package scripts run and no root rights
        // are needed.
        const Run extract = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), deb, unpacked});
        QVERIFY2(extract.exitCode == 0, qPrintable(extract.err));
        const QString binary = unpacked + QStringLiteral("/usr/bin/tembrel");
        const Run version = run(binary, {QStringLiteral("--version")});
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.out.trimmed(), QStringLiteral("Tembrel " TEMBREL_VERSION));
        const Run sources = run(binary, {QStringLiteral("--list-sources")});
        QCOMPARE(sources.exitCode, 0);
        QVERIFY(sources.out.startsWith(QStringLiteral("Default: ")));
        QVERIFY(QFileInfo::exists(unpacked +
                                  QStringLiteral("/usr/share/applications/tembrel.desktop")));
        // Existence is enough here; the pixel sizes are checked on the installed tree.
        for (const int size : kIconSizes)
            QVERIFY2(
                QFileInfo::exists(
                    unpacked +
                    QStringLiteral("/usr/share/icons/hicolor/%1x%1/apps/tembrel.png").arg(size)),
                qPrintable(QString::number(size)));
    }
};

QTEST_GUILESS_MAIN(PackagingTest)
#include "tst_packaging.moc"
