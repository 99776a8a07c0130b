#include "tests/support/audioanalysis.h"
#include "tests/support/soundserver.h"
#include "tests/support/xserver.h"
#include "tests/window/windowrig.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QMutex>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTime>

#include <cstdio>

using namespace tb;
using namespace tb::test;

namespace {

constexpr int kStartMs = 20000;
constexpr int kStopMs = 30000;
constexpr double kToneFloor = 0.02;
constexpr double kCallHz = 440.0;
// Recorded after the window went to the tray, and checked in the file.
constexpr int kHiddenMs = 2000;

const QString kRecording = QStringLiteral("● Записываем");
const QString kIdle = QStringLiteral("Готов к записи");

} // namespace

// The desktop's tray, as small as it can be: the watcher that tray icons
// register with. Qt shows its tray icon over this protocol when a watcher with
// a host is on the session bus.
class FakeTrayWatcher : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const
    {
        const QMutexLocker lock(&mutex);
        return registered;
    }

public slots:
    Q_SCRIPTABLE void RegisterStatusNotifierItem(const QString& service)
    {
        {
            const QMutexLocker lock(&mutex);
            registered << service;
        }
        emit StatusNotifierItemRegistered(service);
    }
    Q_SCRIPTABLE void RegisterStatusNotifierHost(const QString& service) { Q_UNUSED(service) }

signals:
    Q_SCRIPTABLE void StatusNotifierItemRegistered(const QString& service);

private:
    mutable QMutex mutex;
    QStringList registered;
};

// Closing the window during a recording with a tray on the desktop (a real X
// server and a private session bus with the watcher above).
class WindowTrayTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<SoundServer> server;
    std::unique_ptr<QProcess> callTone;
    // The watcher answers on a thread and a connection of its own, as the
    // desktop's would from its own process: Qt asks it with blocking calls.
    QThread watcherThread;
    FakeTrayWatcher* watcher = nullptr;
    static constexpr auto kWatcherConnection = "tray-watcher";

private slots:
    void initTestCase()
    {
        initWindowTestProcess();
        watcher = new FakeTrayWatcher;
        watcher->moveToThread(&watcherThread);
        connect(&watcherThread, &QThread::finished, watcher, &QObject::deleteLater);
        watcherThread.start();
        // Published from its own thread, where the bus delivers its calls.
        bool published = false;
        QMetaObject::invokeMethod(
            watcher,
            [this, &published] {
                QDBusConnection bus = QDBusConnection::connectToBus(
                    QDBusConnection::SessionBus, QLatin1String(kWatcherConnection));
                published = bus.isConnected() &&
                            bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), watcher,
                                               QDBusConnection::ExportScriptableSlots |
                                                   QDBusConnection::ExportScriptableSignals |
                                                   QDBusConnection::ExportAllProperties) &&
                            bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
            },
            Qt::BlockingQueuedConnection);
        QVERIFY(published);

        server = SoundServer::shared();
        QVERIFY(server);
        ToneSpec call;
        call.frequency = kCallHz;
        call.amplitude = 0.3;
        call.seconds = 300;
        callTone = server->playTone(call);
        QVERIFY(callTone);
    }

    void cleanupTestCase()
    {
        callTone.reset();
        QDBusConnection::disconnectFromBus(QLatin1String(kWatcherConnection));
        watcherThread.quit();
        watcherThread.wait();
    }

    void closingDuringARecordingHidesToTheTray()
    {
        saveSettings(testSettings());
        saveHideToTrayWhileRecording(true);
        WindowRig rig(dataDirFor(QStringLiteral("tray")));
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        // The icon reached the desktop's tray.
        QTRY_COMPARE_WITH_TIMEOUT(watcher->items().size(), 1, kStartMs);
        const QString item = watcher->items().constFirst();
        QVERIFY(QDBusConnection::sessionBus().interface()->isServiceRegistered(item));

        rig.record->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kRecording, kStartMs);
        QVERIFY(rig.window->close() == false);
        QVERIFY(!rig.window->isVisible());
        // The call goes on behind the tray.
        const auto shown = [&rig] {
            return QTime(0, 0).msecsTo(
                QTime::fromString(rig.timer->text(), QStringLiteral("HH:mm:ss")));
        };
        const int hiddenAt = shown();
        QTRY_VERIFY_WITH_TIMEOUT(shown() >= hiddenAt + kHiddenMs, kStartMs + kHiddenMs);
        QCOMPARE(rig.statusText(), kRecording);

        // A click on the tray's icon brings the window back.
        QDBusMessage activate = QDBusMessage::createMethodCall(
            item, QStringLiteral("/StatusNotifierItem"),
            QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"));
        activate.setArguments({0, 0});
        QVERIFY(QDBusConnection::sessionBus().send(activate));
        QTRY_VERIFY_WITH_TIMEOUT(rig.window->isVisible(), kStartMs);

        auto* stop = rig.window->findChild<QAction*>(QStringLiteral("trayStop"));
        QVERIFY(stop && stop->isEnabled());
        stop->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kIdle, kStopMs);
        QTRY_COMPARE(rig.rows().value(0).status, RecordingStatus::Ready);

        // What a listener hears: the other side up to the end, hidden time included.
        const QList<float> audio = decodeAudio(rig.rows().value(0).path);
        const qsizetype hidden = qsizetype(kHiddenMs) * kEngineRate / 1000;
        QVERIFY2(audio.size() > hidden, qPrintable(QString::number(audio.size())));
        QVERIFY(toneAmplitude(audio, kCallHz, audio.size() - hidden, hidden) > kToneFloor);
    }
};

int main(int argc, char** argv)
{
    XServer display(QSize(1366, 768));
    QString error;
    if (!display.start(error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    qputenv("DISPLAY", display.display());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    WindowTrayTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windowtray.moc"
