/*
 * Calls the program's start-up function directly and checks its exit code and the message boxes it
 * put up, which a closer object records. Where another instance is needed, the real program runs
 * as a child process on the same library directory. Each test uses directories of its own under
 * the test root, so the locks and files of one do not affect another.
 */
#include "app/startup.h"
#include "tests/support/messageboxcloser.h"
#include "tests/support/testpaths.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QtTest>

using tb::test::MessageBoxCloser;

// Start-up run in this process, so that the boxes it shows can be read.
class StartupTest : public QObject
{
    Q_OBJECT

    static QString dir(const QString& name) { return QDir(tb::test::testRoot()).filePath(name); }

    // The list begins with the program's name, as a real command line does. The exit code is
    // simply returned, so a test can start the application several times.
    static int start(const QString& dataDir, bool smoke = true)
    {
        QStringList arguments{QStringLiteral("tembrel"), QStringLiteral("--data-dir"), dataDir};
        if (smoke)
            arguments << QStringLiteral("--smoke-test");
        return tb::startApplication(arguments);
    }

    // A first instance as its own process, holding the lock of dataDir.
    static std::unique_ptr<QProcess> startFirstInstance(const QString& dataDir)
    {
        auto process = std::make_unique<QProcess>();
        process->start(tb::test::tembrelBinary(), {QStringLiteral("--data-dir"), dataDir});
        if (!process->waitForStarted())
            return nullptr;
        const QString lockPath = QDir(dataDir).filePath(QStringLiteral("instance.lock"));
        QElapsedTimer clock;
        clock.start();
        // The wait gives up after ten seconds and the process is returned even then, so the caller
        // has to check for the lock file itself.
        while (!QFileInfo::exists(lockPath) && clock.elapsed() < 10000)
            QTest::qWait(20);
        return process;
    }

private slots:
    void identity()
    {
        // The closer has to exist before the start, because a modal box would hold up the call
        // with nobody there to answer it.
        MessageBoxCloser closer;
        QCOMPARE(start(dir(QStringLiteral("identity"))), 0);
        QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Tembrel"));
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Tembrel"));
        QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral(TEMBREL_VERSION));
        QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("tembrel"));
        QVERIFY(!QApplication::windowIcon().isNull());
        const QImage icon(QStringLiteral(":/app-icon.png"));
        QCOMPARE(icon.size(), QSize(1254, 1254));
        QVERIFY(icon.hasAlphaChannel());
        // Only the presence and the length of this resource are checked, not its content.
        QFile key(QStringLiteral(":/update-public-key.bin"));
        QVERIFY(key.open(QIODevice::ReadOnly));
        QCOMPARE(key.size(), 32);
        QVERIFY(closer.boxes.isEmpty());
        // The lock is released once the launch has returned.
        QLockFile lock(
            QDir(dir(QStringLiteral("identity"))).filePath(QStringLiteral("instance.lock")));
        QVERIFY(lock.tryLock(0));
    }

    void dataDirCannotBeCreated()
    {
        // A regular file takes the place of the parent directory. Creating a directory below it
        // fails whatever rights the user has, which removing permissions would not ensure for
        // root.
        QFile blocker(dir(QStringLiteral("regular-file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        MessageBoxCloser closer;
        QCOMPARE(start(blocker.fileName() + QStringLiteral("/library")), 1);
        QCOMPARE(closer.boxes.size(), 1);
        QCOMPARE(closer.boxes.at(0).title, QStringLiteral("Tembrel"));
        QCOMPARE(closer.boxes.at(0).text, QStringLiteral("Не удалось создать каталог библиотеки"));
        QCOMPARE(closer.boxes.at(0).icon, QMessageBox::Critical);
    }

    void secondInstanceIsRefusedUntilTheFirstDies()
    {
        const QString shared = dir(QStringLiteral("shared"));
        std::unique_ptr<QProcess> first = startFirstInstance(shared);
        QVERIFY(first);
        QVERIFY(QFileInfo::exists(QDir(shared).filePath(QStringLiteral("instance.lock"))));

        {
            MessageBoxCloser closer;
            QCOMPARE(start(shared), 1);
            QCOMPARE(closer.boxes.size(), 1);
            QCOMPARE(closer.boxes.at(0).title, QStringLiteral("Tembrel"));
            QCOMPARE(closer.boxes.at(0).text,
                     QStringLiteral("Приложение уже использует эту библиотеку"));
            // Being refused is shown as information and not as a critical error, although the exit
            // code is 1 in both cases.
            QCOMPARE(closer.boxes.at(0).icon, QMessageBox::Information);
        }
        // The refused start must not have disturbed the instance that holds the library.
        QCOMPARE(first->state(), QProcess::Running);

        {
            // Another library is independent of the first instance.
            MessageBoxCloser closer;
            QCOMPARE(start(dir(QStringLiteral("other"))), 0);
            QVERIFY(closer.boxes.isEmpty());
        }

        // A crash leaves the lock file behind; the next start takes it over.
        first->kill();
        // A QLockFile is stale once the process named in it no longer exists. Waiting collects the
        // killed child, which would otherwise still be found under its process id.
        QVERIFY(first->waitForFinished());
        QVERIFY(QFileInfo::exists(QDir(shared).filePath(QStringLiteral("instance.lock"))));
        MessageBoxCloser closer;
        QCOMPARE(start(shared), 0);
        QVERIFY(closer.boxes.isEmpty());
    }
};

// Message boxes and the window icon need a full QApplication, so the variant of this macro without
// a GUI would not do.
QTEST_MAIN(StartupTest)
#include "tst_startup.moc"
