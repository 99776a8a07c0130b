#include "app/startup.h"
#include "tests/support/messageboxcloser.h"
#include "tests/support/testpaths.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>

#include <QtTest>
#include <csignal>

#include <unistd.h>

using tb::test::MessageBoxCloser;

// Start-up run in this process, so that the boxes it shows can be read.
class StartupTest : public QObject
{
    Q_OBJECT

    static QString dir(const QString& name) { return QDir(tb::test::testRoot()).filePath(name); }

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
        while (!QFileInfo::exists(lockPath) && clock.elapsed() < 10000)
            QTest::qWait(20);
        return process;
    }

private slots:
    void identity()
    {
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
            QCOMPARE(closer.boxes.at(0).icon, QMessageBox::Information);
        }
        QCOMPARE(first->state(), QProcess::Running);

        {
            // Another library is independent of the first instance.
            MessageBoxCloser closer;
            QCOMPARE(start(dir(QStringLiteral("other"))), 0);
            QVERIFY(closer.boxes.isEmpty());
        }

        // A crash leaves the lock file behind; the next start takes it over.
        first->kill();
        QVERIFY(first->waitForFinished());
        QVERIFY(QFileInfo::exists(QDir(shared).filePath(QStringLiteral("instance.lock"))));
        MessageBoxCloser closer;
        QCOMPARE(start(shared), 0);
        QVERIFY(closer.boxes.isEmpty());
    }

    // Log-out and shutdown send SIGTERM (a terminal's Ctrl+C SIGINT): the
    // program ends as on a normal close, its lock and in-use mark removed.
    void endOfSessionClosesCleanly_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void endOfSessionClosesCleanly()
    {
        QFETCH(int, signalNumber);
        const QString dataDir =
            dir(QStringLiteral("signal-") + QString::fromLatin1(QTest::currentDataTag()));
        std::unique_ptr<QProcess> running = startFirstInstance(dataDir);
        QVERIFY(running);
        const QString mark = QDir(dataDir).filePath(QStringLiteral("library.sqlite3.in-use"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(mark), 10000);
        ::kill(pid_t(running->processId()), signalNumber);
        QVERIFY(running->waitForFinished(10000));
        QCOMPARE(running->exitStatus(), QProcess::NormalExit);
        QCOMPARE(running->exitCode(), 0);
        QVERIFY(!QFileInfo::exists(QDir(dataDir).filePath(QStringLiteral("instance.lock"))));
        QVERIFY(!QFileInfo::exists(mark));
    }

    void updatedVersionWaitsForTheOldOnesLock()
    {
        // The old version, still closing: it holds the lock for two seconds.
        const QString shared = dir(QStringLiteral("handover"));
        auto old = std::make_unique<QProcess>();
        old->start(tb::test::tembrelBinary(),
                   {QStringLiteral("--data-dir"), shared, QStringLiteral("--smoke-test")});
        QVERIFY(old->waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(
            QFileInfo::exists(QDir(shared).filePath(QStringLiteral("instance.lock"))), 10000);

        qputenv("TEMBREL_UPDATE_HANDOVER", "1");
        MessageBoxCloser closer;
        QCOMPARE(start(shared), 0);
        QVERIFY(closer.boxes.isEmpty());
        QVERIFY(!qEnvironmentVariableIsSet("TEMBREL_UPDATE_HANDOVER"));
        QTRY_COMPARE_WITH_TIMEOUT(old->state(), QProcess::NotRunning, 10000);
        QCOMPARE(old->exitCode(), 0);
    }

    void unwritableDataDirIsNamedAsSuch()
    {
        const QString locked = dir(QStringLiteral("locked"));
        QVERIFY(QDir().mkpath(locked));
        QVERIFY(QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        // Permissions do not stop root; the immutable flag does.
        if (geteuid() == 0)
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), locked});
        const auto unlock = qScopeGuard([&locked] {
            if (geteuid() == 0)
                QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), locked});
            QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner);
        });
        QFile probe(locked + QStringLiteral("/probe"));
        if (probe.open(QIODevice::WriteOnly))
            QSKIP("cannot make a folder read-only here");

        MessageBoxCloser closer;
        QCOMPARE(start(locked), 1);
        QCOMPARE(closer.boxes.size(), 1);
        QCOMPARE(closer.boxes.at(0).title, QStringLiteral("Tembrel"));
        QCOMPARE(closer.boxes.at(0).text,
                 QStringLiteral("Каталог библиотеки недоступен для записи"));
        QCOMPARE(closer.boxes.at(0).icon, QMessageBox::Critical);
    }

    void damagedLibraryIsReplacedAndTheUserTold()
    {
        const QString dataDir = dir(QStringLiteral("damaged"));
        QVERIFY(QDir().mkpath(dataDir));
        QFile library(QDir(dataDir).filePath(QStringLiteral("library.sqlite3")));
        QVERIFY(library.open(QIODevice::WriteOnly));
        QByteArray noise(20000, '\0');
        for (qsizetype i = 0; i < noise.size(); ++i)
            noise[i] = char((i * 7919 + 13) >> 2);
        library.write(noise);
        library.close();

        MessageBoxCloser closer;
        QCOMPARE(start(dataDir), 0);
        QCOMPARE(closer.boxes.size(), 1);
        QCOMPARE(closer.boxes.at(0).title, QStringLiteral("Tembrel"));
        QVERIFY2(
            closer.boxes.at(0).text.startsWith(QStringLiteral("Библиотека записей повреждена")),
            qPrintable(closer.boxes.at(0).text));
        QCOMPARE(closer.boxes.at(0).icon, QMessageBox::Warning);
        const QStringList aside =
            QDir(dataDir).entryList({QStringLiteral("library.sqlite3.damaged-*")});
        QCOMPARE(aside.size(), 1);
        QFile moved(QDir(dataDir).filePath(aside.first()));
        QVERIFY(moved.open(QIODevice::ReadOnly));
        QCOMPARE(moved.readAll(), noise);

        // The next start finds a healthy library and says nothing.
        MessageBoxCloser again;
        QCOMPARE(start(dataDir), 0);
        QVERIFY(again.boxes.isEmpty());
    }
};

QTEST_MAIN(StartupTest)
#include "tst_startup.moc"
