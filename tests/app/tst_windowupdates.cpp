/*
 * Runs real windows with a shortened delay and counts the update checks that arrive at a local
 * proxy. The proxy's handler notes arrival times in connectTimes, and checksDuring clears that
 * list, keeps a window alive for a while and returns what came in. The TB_DISABLE_UPDATE_CHECK
 * variable and the updates/checkAtStartup setting outlive a single test, so what one test leaves
 * behind matters to the next.
 */
#include "app/window.h"
#include "core/metatypes.h"
#include "tests/support/testpaths.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <chrono>

namespace {

// Short in place of the program's five seconds; the check is the same.
constexpr int kCheckDelayMs = 500;

} // namespace

// The start-up update check, seen from the network: the test is the HTTPS
// proxy of the process, so every check shows up as one CONNECT to it.
class WindowUpdatesTest : public QObject
{
    Q_OBJECT

    QTcpServer proxy;
    QList<qint64> connectTimes;
    QElapsedTimer clock;

    // Runs a window for the given time and returns when checks reached us.
    QList<qint64> checksDuring(int ms)
    {
        connectTimes.clear();
        const QString dataDir = QDir(tb::test::testRoot()).filePath(QStringLiteral("data"));
        QDir().mkpath(dataDir);
        auto window =
            std::make_unique<tb::Window>(dataDir, std::chrono::milliseconds(kCheckDelayMs));
        // The clock starts after the constructor returns, so a delay that began inside it reads
        // slightly short here.
        clock.start();
        // qWait keeps the event loop running, which the window and the proxy share; a plain sleep
        // would stall both.
        QTest::qWait(ms);
        return connectTimes;
    }

private slots:
    void initTestCase()
    {
        // These names decide which store a default-constructed QSettings opens, so they come
        // before any use of it.
        QCoreApplication::setOrganizationName(QStringLiteral("Tembrel"));
        QCoreApplication::setApplicationName(QStringLiteral("Tembrel"));
        tb::registerMetaTypes();
        // No port is given, so the system picks a free one; the address below can be built only
        // after this succeeds.
        QVERIFY(proxy.listen(QHostAddress::LocalHost));
        connect(&proxy, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = proxy.nextPendingConnection()) {
                connectTimes << clock.elapsed();
                // Refuse the tunnel: the check fails at once, quietly.
                socket->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
                socket->disconnectFromHost();
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        const QByteArray address = "http://127.0.0.1:" + QByteArray::number(proxy.serverPort());
        qputenv("https_proxy", address);
        qputenv("http_proxy", address);
        // An inherited no_proxy could exempt the update host, and its checks would then bypass the
        // count.
        qunsetenv("no_proxy");
    }

    void checksOnceAfterTheDelay()
    {
        qunsetenv("TB_DISABLE_UPDATE_CHECK");
        QSettings().remove(QStringLiteral("updates/checkAtStartup"));
        const QList<qint64> checks = checksDuring(kCheckDelayMs * 4);
        QCOMPARE(checks.size(), 1);
        // With a delay of 500 ms this accepts 450 up to, but not including, 1500 ms. The margin
        // below the delay also covers coarse timers, which may fire a little early.
        QVERIFY2(checks.constFirst() >= kCheckDelayMs * 9 / 10 &&
                     checks.constFirst() < kCheckDelayMs * 3,
                 qPrintable(QString::number(checks.constFirst())));
    }

    void emptyVariableTurnsItOff()
    {
        qputenv("TB_DISABLE_UPDATE_CHECK", "");
        // Some platforms drop a variable that is set to an empty value; this makes sure the case
        // under test really exists.
        QVERIFY(qEnvironmentVariableIsSet("TB_DISABLE_UPDATE_CHECK"));
        QCOMPARE(checksDuring(kCheckDelayMs * 3).size(), 0);
    }

    void settingTurnsItOff()
    {
        qunsetenv("TB_DISABLE_UPDATE_CHECK");
        QSettings().setValue(QStringLiteral("updates/checkAtStartup"), false);
        QCOMPARE(checksDuring(kCheckDelayMs * 3).size(), 0);
        // noticeStartsHidden expects the option to be checked by default, so the stored false must
        // not stay.
        QSettings().remove(QStringLiteral("updates/checkAtStartup"));
    }

    void noticeStartsHidden()
    {
        qputenv("TB_DISABLE_UPDATE_CHECK", "1");
        const QString dataDir = QDir(tb::test::testRoot()).filePath(QStringLiteral("notice"));
        QDir().mkpath(dataDir);
        tb::Window window(dataDir);
        auto* notice = window.findChild<QPushButton*>(QStringLiteral("updateNotice"));
        QVERIFY(notice);
        // The window is not shown, so isVisible() would be false for its children anyway;
        // isHidden() tells whether the button itself is hidden.
        QVERIFY(notice->isHidden());
        QVERIFY(notice->text().isEmpty());
        QVERIFY(window.findChild<QPushButton*>(QStringLiteral("openUpdates")));

        // The start-up option is written the moment it is toggled.
        auto* option = window.findChild<QCheckBox*>(QStringLiteral("checkUpdatesAtStartup"));
        QVERIFY(option);
        QCOMPARE(option->text(), QStringLiteral("Проверять обновления при запуске"));
        QVERIFY(option->isChecked());
        // The box starts out checked, so this is a real change; setting the value it already has
        // would emit no toggle.
        option->setChecked(false);
        QCOMPARE(QSettings().value(QStringLiteral("updates/checkAtStartup")).toBool(), false);
        option->setChecked(true);
        QCOMPARE(QSettings().value(QStringLiteral("updates/checkAtStartup")).toBool(), true);
    }
};

QTEST_MAIN(WindowUpdatesTest)
#include "tst_windowupdates.moc"
