/*
 * Checks what the notifier sends to the desktop's notification service and how it handles the
 * signals that come back. A fake service records each request in its shown list; the tests read
 * that list, then emit ActionInvoked and NotificationClosed from the service's own connection and
 * count the notifier's signals with spies. Slots run in declaration order: withoutServer needs a
 * bus with no such service, startServer registers one, and the later tests rely on it and clear
 * the list before they notify.
 */
#include "app/notifier.h"
#include "tests/app/fakenotificationserver.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QtTest>

// Counts the closings that reach this process. The tests wait for the count to rise and take it as
// proof that the signals sent earlier have been delivered as well.
class ClosedWatcher : public QObject
{
    Q_OBJECT

public:
    int count = 0;

public slots:
    // The two uint parameters have to match the signal's D-Bus arguments, or the connection made
    // with SLOT would not deliver to it.
    void closed(uint id, uint reason)
    {
        Q_UNUSED(id)
        Q_UNUSED(reason)
        ++count;
    }
};

// The notifier against a fake server on this test's private session bus. The
// server has a connection of its own, so every call really crosses the bus.
class NotifierTest : public QObject
{
    Q_OBJECT

    static QString fileName() { return QStringLiteral("Планёрка 2026-12-18 19-00.opus"); }
    // The notification shows only the file name, while openRequested has to hand back this whole
    // path.
    static QString path() { return QStringLiteral("/music/Tembrel/") + fileName(); }

    std::unique_ptr<FakeNotificationServer> server;
    // QDBusConnection has no default constructor, so this begins with a name under which nothing
    // was opened. startServer assigns the real connection.
    QDBusConnection serverBus{QStringLiteral("unused")};

    // Sends over the server's connection, so the signal comes from the owner of the service name.
    // A failed QVERIFY in here leaves only this helper; the calling test is marked failed but goes
    // on.
    void emitFromServer(const QString& signal, const QVariantList& arguments)
    {
        QDBusMessage message =
            QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                       QStringLiteral("org.freedesktop.Notifications"), signal);
        message.setArguments(arguments);
        QVERIFY(serverBus.send(message));
    }

    // Everything the notifier sent before this has been answered by the bus.
    static void roundTrip()
    {
        // Neither the name nor the answer matters. The call blocks until the bus replies, and
        // processEvents then hands out whatever arrived in the meantime.
        QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("x.y"));
        QCoreApplication::processEvents();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "runs under dbus-run-session");
    }

    // First, while no server exists: nothing shown, nothing said, and the
    // notifier still works once a server appears.
    void withoutServer()
    {
        // This makes "nothing said" checkable: the pattern matches any text, so one logged warning
        // fails the test.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        tb::Notifier notifier;
        QSignalSpy opened(&notifier, &tb::Notifier::openRequested);
        notifier.recordingSaved(path());
        notifier.interruptedFound(2);
        // Gives the error replies for both messages time to arrive while warnings still count as
        // failures and the notifier is still alive.
        roundTrip();
        QVERIFY(opened.isEmpty());
    }

    void startServer()
    {
        // A connection under its own name is separate from sessionBus(), which would otherwise be
        // shared by both sides.
        serverBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                  QStringLiteral("fake-notification-server"));
        QVERIFY(serverBus.isConnected());
        server = std::make_unique<FakeNotificationServer>();
        // The object is registered before the service name, so whoever finds the name also finds
        // an object behind it.
        QVERIFY(serverBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"),
                                         server.get(), QDBusConnection::ExportScriptableSlots));
        QVERIFY(serverBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
        // Nothing from before it existed is kept and sent again.
        tb::Notifier notifier;
        roundTrip();
        QVERIFY(server->shown.isEmpty());
    }

    // The kind column picks the notifier call made in notifications(); the other columns are what
    // the server should have received.
    void notifications_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<bool>("urgent");
        // Actions travel as a flat list of pairs, a key followed by its label. The key "default"
        // stands for a click on the notification itself, so here the click and the button carry
        // the same label.
        const QStringList open{QStringLiteral("default"), QStringLiteral("Открыть"),
                               QStringLiteral("open"), QStringLiteral("Открыть")};
        QTest::newRow("saved") << 0 << QStringLiteral("Запись сохранена") << fileName() << open
                               << false;
        // The only row without actions and with raised urgency. Its body is also the error text
        // passed to the notifier.
        QTest::newRow("failed") << 1 << QStringLiteral("Запись не удалась")
                                << QStringLiteral("На диске не осталось места") << QStringList{}
                                << true;
        QTest::newRow("exported") << 2 << QStringLiteral("Экспорт завершён") << fileName() << open
                                  << false;
        QTest::newRow("interrupted")
            << 3 << QStringLiteral("Найдены прерванные записи")
            << QStringLiteral("Прерванных записей: 2. Их можно восстановить в журнале.")
            << QStringList{QStringLiteral("default"), QStringLiteral("Восстановить"),
                           QStringLiteral("recover"), QStringLiteral("Восстановить")}
            << false;
    }

    void notifications()
    {
        QFETCH(int, kind);
        QFETCH(QString, summary);
        QFETCH(QString, body);
        QFETCH(QStringList, actions);
        QFETCH(bool, urgent);
        // Earlier rows left their notifications in the shared list, and the check for exactly one
        // entry below needs it empty.
        server->shown.clear();
        tb::Notifier notifier;
        switch (kind) {
        case 0:
            notifier.recordingSaved(path());
            break;
        case 1:
            notifier.recordingFailed(body);
            break;
        case 2:
            notifier.exportFinished(path());
            break;
        default:
            notifier.interruptedFound(2);
            break;
        }
        // The request crosses the bus and is served by this same process, so the event loop has to
        // run before it shows up.
        QTRY_COMPARE(server->shown.size(), 1);
        const FakeNotificationServer::Shown& shown = server->shown.constFirst();
        QCOMPARE(shown.appName, QStringLiteral("Tembrel"));
        QCOMPARE(shown.summary, summary);
        QCOMPARE(shown.body, body);
        QCOMPARE(shown.actions, actions);
        QCOMPARE(shown.hints.value(QStringLiteral("desktop-entry")).toString(),
                 QStringLiteral("tembrel"));
        // In the notification standard 2 is critical and 0 is low. A hint that is absent also
        // reads as 0 here.
        QCOMPARE(shown.hints.value(QStringLiteral("urgency")).toInt(), urgent ? 2 : 0);
    }

    // ownId is used as a yes or no: 1 sends the signals with the id of the notification just
    // shown, 0 with a different one. opened and recovered are the expected signal counts.
    void actions_data()
    {
        QTest::addColumn<bool>("interrupted");
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("ownId");
        QTest::addColumn<int>("opened");
        QTest::addColumn<int>("recovered");
        QTest::newRow("open") << false << "open" << 1 << 1 << 0;
        QTest::newRow("click on saved") << false << "default" << 1 << 1 << 0;
        QTest::newRow("recover") << true << "recover" << 1 << 0 << 1;
        QTest::newRow("click on interrupted") << true << "default" << 1 << 0 << 1;
        QTest::newRow("another program's notification") << false << "open" << 0 << 0 << 0;
    }

    // Each row shows one notification, invokes an action on it and closes it, then repeats both
    // signals. For "recover" the counts must be 0 opened and 1 recovered after the first round,
    // and still the same after the second.
    void actions()
    {
        QFETCH(bool, interrupted);
        QFETCH(QString, action);
        QFETCH(int, ownId);
        QFETCH(int, opened);
        QFETCH(int, recovered);
        server->shown.clear();
        tb::Notifier notifier;
        QSignalSpy openSpy(&notifier, &tb::Notifier::openRequested);
        QSignalSpy recoverSpy(&notifier, &tb::Notifier::recoverRequested);
        if (interrupted)
            notifier.interruptedFound(1);
        else
            notifier.recordingSaved(path());
        QTRY_COMPARE(server->shown.size(), 1);
        // With ownId 0 the signals name 7 instead of the recorded id, and both spies must stay
        // empty.
        const uint id = ownId ? server->shown.constFirst().id : 7;

        // The server's signals arrive in the order it sent them: once the
        // closing is seen here, the notifier has handled the action before it.
        ClosedWatcher closed;
        QVERIFY(QDBusConnection::sessionBus().connect(
            QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("NotificationClosed"),
            &closed, SLOT(closed(uint, uint))));
        // The subscription must be in force at the bus before the server emits, otherwise the
        // watcher could miss the closing and the wait below would time out.
        roundTrip();
        emitFromServer(QStringLiteral("ActionInvoked"), {id, action});
        // The U suffix matters: it makes the argument an unsigned D-Bus integer, as the slot's
        // signature requires. A plain 2 would be sent as a signed one.
        emitFromServer(QStringLiteral("NotificationClosed"), {id, 2U});
        QTRY_COMPARE(closed.count, 1);
        QCOMPARE(openSpy.size(), opened);
        QCOMPARE(recoverSpy.size(), recovered);
        if (opened)
            QCOMPARE(openSpy.constFirst().constFirst().toString(), path());

        // Once closed, a late action on it means nothing.
        emitFromServer(QStringLiteral("ActionInvoked"), {id, action});
        emitFromServer(QStringLiteral("NotificationClosed"), {id, 2U});
        // The watcher is not reset between the rounds, so the second closing brings its count to
        // 2.
        QTRY_COMPARE(closed.count, 2);
        QCOMPARE(openSpy.size(), opened);
        QCOMPARE(recoverSpy.size(), recovered);
    }

    // The "click" row sends an action key that this notification does not offer, and expects it to
    // be ignored.
    void automaticStartOffersStop_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("stops");
        QTest::newRow("stop") << QStringLiteral("stop") << 1;
        // A click on the notification must not end a call.
        QTest::newRow("click") << QStringLiteral("default") << 0;
    }

    void automaticStartOffersStop()
    {
        QFETCH(QString, action);
        QFETCH(int, stops);
        server->shown.clear();
        tb::Notifier notifier;
        QSignalSpy stopSpy(&notifier, &tb::Notifier::stopRequested);
        // The first argument is not displayed but remembered: stopRequested must return it, so
        // that the receiver knows which call to stop.
        notifier.automaticStarted(QStringLiteral("call-id"), QStringLiteral("Созвон-тест"));
        QTRY_COMPARE(server->shown.size(), 1);
        const FakeNotificationServer::Shown& shown = server->shown.constFirst();
        QCOMPARE(shown.summary, QStringLiteral("Запись созвона началась автоматически"));
        QVERIFY(shown.body.contains(QStringLiteral("Созвон-тест")));
        // There is no "default" pair here, unlike in the saved and interrupted notifications. The
        // extra parentheses keep the comma inside the braces from splitting the macro's arguments.
        QCOMPARE(shown.actions,
                 (QStringList{QStringLiteral("stop"), QStringLiteral("Остановить")}));

        ClosedWatcher closed;
        QVERIFY(QDBusConnection::sessionBus().connect(
            QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("NotificationClosed"),
            &closed, SLOT(closed(uint, uint))));
        roundTrip();
        emitFromServer(QStringLiteral("ActionInvoked"), {shown.id, action});
        emitFromServer(QStringLiteral("NotificationClosed"), {shown.id, 2U});
        QTRY_COMPARE(closed.count, 1);
        QCOMPARE(stopSpy.size(), stops);
        if (stops)
            QCOMPARE(stopSpy.constFirst().constFirst().toString(), QStringLiteral("call-id"));
    }

    void cleanupTestCase()
    {
        // The server is still null when startServer did not get as far as creating it. The object
        // is taken off the bus while it still exists.
        if (server) {
            serverBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
            serverBus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notification-server"));
    }
};

QTEST_GUILESS_MAIN(NotifierTest)
#include "tst_notifier.moc"
