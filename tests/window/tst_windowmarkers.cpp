/*
 * Records one call from a test tone and sets a marker in three ways: a button, a shortcut and a
 * D-Bus call. What was stored is read back from the library on disk, not from the window, while
 * the call runs and again after it stops. The same run follows the separate tracks file from its
 * checkbox, through its growth beside the unfinished recording, to its final name. The steps build
 * on each other: the tone must play before recording starts, and the spacing between markers is
 * what the last loop measures.
 */
#include "app/remotecontrol.h"
#include "core/callfiles.h"
#include "core/marker.h"
#include "tests/support/soundserver.h"
#include "tests/window/windowrig.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QJsonArray>
#include <QSettings>

using namespace tb;
using namespace tb::test;

namespace {

// Upper limits in milliseconds; a wait ends as soon as its condition holds.
constexpr int kStartMs = 20000;
constexpr int kStopMs = 30000;
const QString kRecording = QStringLiteral("● Записываем");
const QString kIdle = QStringLiteral("Готов к записи");

// Opens the library anew on each call, so the result is what has been stored by then. Callers that
// have just set a marker poll this until the count rises.
QList<Marker> markersOf(const QString& dataDir, const QString& id)
{
    Library library(libraryPath(dataDir));
    return library.markers(id);
}

} // namespace

// Markers set from the panel, the keyboard and the bus during a real call,
// and the sides' file the setting asks for, from the settings dialog on.
class WindowMarkersTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QProcess> callTone;

private slots:
    void initTestCase()
    {
        initWindowTestProcess();
        qputenv("TB_DISABLE_UPDATE_CHECK", "1");
        auto server = SoundServer::shared();
        QVERIFY(server);
        ToneSpec call;
        call.amplitude = 0.3;
        // Long enough for the whole test: its three long waits add up to 70 s at most, and the
        // default ones add 5 s each.
        call.seconds = 300;
        callTone = server->playTone(call);
        QVERIFY(callTone);
    }

    void cleanupTestCase()
    {
        // Null when setup stopped before the tone was started.
        if (callTone) {
            callTone->kill();
            // Reaps the killed process before its QProcess is destroyed.
            callTone->waitForFinished();
        }
    }

    void markersFromEveryWayIn()
    {
        saveSettings(testSettings(QStringLiteral("marks")));
        WindowRig rig(dataDirFor(QStringLiteral("marks")));
        TB_VERIFY_RIG(rig);
        auto* mark = rig.named<QPushButton>("mark");
        auto* tracksCheck = rig.named<QCheckBox>("separateTracks");
        QVERIFY(mark && tracksCheck);
        QCOMPARE(tracksCheck->text(), QStringLiteral("Сохранять &стороны раздельно"));
        QVERIFY(!tracksCheck->isChecked());
        tracksCheck->setChecked(true);
        // Read through a fresh QSettings: ticking the box stores the choice at once, with no
        // separate step to confirm it.
        QCOMPARE(QSettings().value(QStringLiteral("audio/separateTracks")).toBool(), true);
        QVERIFY(!mark->isEnabled());

        rig.window->show();
        rig.window->activateWindow();
        // The Ctrl+M shortcut further down reaches its action only in an active window.
        QVERIFY(QTest::qWaitForWindowActive(rig.window.get()));
        rig.record->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kRecording, kStartMs);
        QVERIFY(mark->isEnabled());
        // Changing it mid-call would describe a call that is not being made.
        QVERIFY(!tracksCheck->isEnabled());
        // If there were no row, value(0) would give an empty Recording, so the check of the id
        // also proves that the row exists.
        const QString id = rig.rows().value(0).id;
        QVERIFY(!id.isEmpty());
        // The path while recording. It changes when the call is finished, so it is kept to check
        // later that nothing stays under the old name.
        const QString part = rig.rows().value(0).path;
        // A missing file has size 0, so this waits for the file to appear as well as for its first
        // data.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(tracksPathFor(part)).size() > 0, kStartMs);

        // The first marker is later measured from 0 and must lie at 900 ms or beyond, so a second
        // has to pass before it too.
        QTRY_VERIFY(rig.rows().value(0).durationMs >= 1000);
        mark->click();
        QTRY_COMPARE(markersOf(rig.dataDir, id).size(), 1);
        // A second of the call between markers, counted from the marker
        // itself: the stored length only follows about once a second.
        const qint64 first = markersOf(rig.dataDir, id).value(0).positionMs;
        QTRY_VERIFY(rig.rows().value(0).durationMs >= first + 1000);
        QTest::keyClick(rig.window.get(), Qt::Key_M, Qt::ControlModifier);
        QTRY_COMPARE(markersOf(rig.dataDir, id).size(), 2);
        QDBusInterface remote(RemoteControl::serviceName(), RemoteControl::objectPath(),
                              RemoteControl::interfaceName());
        QTRY_VERIFY(remote.isValid());
        const qint64 second = markersOf(rig.dataDir, id).value(1).positionMs;
        QTRY_VERIFY(rig.rows().value(0).durationMs >= second + 1000);
        const QDBusMessage reply = remote.call(QStringLiteral("Mark"), QStringLiteral("Итог"));
        // The reply says that the call was accepted; the marker itself is still polled for in the
        // library.
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        QTRY_COMPARE(markersOf(rig.dataDir, id).size(), 3);

        rig.stop->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), kIdle, kStopMs);
        QTRY_COMPARE(rig.rows().value(0).status, RecordingStatus::Ready);
        QVERIFY(!mark->isEnabled());
        const Recording row = rig.rows().value(0);
        QVERIFY(QFileInfo::exists(tracksPathFor(row.path)));
        // The tracks file takes its name from the recording's, so it has to move along when the
        // recording gets its final path.
        QVERIFY(!QFileInfo::exists(tracksPathFor(part)));
        QCOMPARE(row.details.value(QStringLiteral("tracks")).toBool(), true);

        const QList<Marker> markers = markersOf(rig.dataDir, id);
        QCOMPARE(markers.size(), 3);
        // A marker set with the button carries no text, while the one from the bus keeps the text
        // it was sent with.
        QCOMPARE(markers.at(0).text, QString());
        QCOMPARE(markers.at(2).text, QStringLiteral("Итог"));
        // Each in the order made, inside the call, a second or more apart.
        qint64 previous = 0;
        for (const Marker& marker : markers) {
            // The 900 leaves 100 ms of slack below the second waited for. With a first marker at
            // 1040, the wait ends at a stored length of 2040 or more, and a second marker from
            // 1940 on passes.
            QVERIFY2(marker.positionMs >= previous + 900 && marker.positionMs <= row.durationMs,
                     qPrintable(QStringLiteral("%1 after %2 of %3")
                                    .arg(marker.positionMs)
                                    .arg(previous)
                                    .arg(row.durationMs)));
            previous = marker.positionMs;
        }

        // Refused on the bus once nothing is recorded.
        const QDBusMessage refused = remote.call(QStringLiteral("Mark"), QString());
        QCOMPARE(refused.type(), QDBusMessage::ErrorMessage);
        // The refusal must leave nothing behind in the library.
        QCOMPARE(markersOf(rig.dataDir, id).size(), 3);
    }
};

int main(int argc, char** argv)
{
    // Created before the test object and so destroyed after it; the widgets made in the test need
    // it throughout.
    QApplication app(argc, argv);
    WindowMarkersTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windowmarkers.moc"
