/*
 * Drives the settings dialog through its widgets and checks both what the form shows and what
 * loadSettings() reads back. Each test saves its Settings before it builds a WindowRig, because
 * the form is expected to open with those values. The saved settings are shared by the whole
 * process, while the data folder is new for each rig, so a test starts from testSettings() instead
 * of relying on what the one before left. Refreshes of the device lists are observed by spying on
 * the window's catalog timer, and the last two tests start a tone on the shared sound server to
 * make a new application appear.
 */
#include "tests/support/messageboxcloser.h"
#include "tests/support/soundserver.h"
#include "tests/window/windowrig.h"

#include <QAbstractItemView>
#include <QFileDialog>
#include <QSignalSpy>
#include <QTimer>

using namespace tb;
using namespace tb::test;

namespace {

// Also the unit of the waits below: 2 × 3000 = 6000 ms for one tick, 3 × 3000 = 9000 ms for a new
// application to reach the list. It must match the window's own interval, or catalogTimer() finds
// nothing.
constexpr int kCatalogIntervalMs = 3000;
// The limit for a recording to start, and again for it to finish after stop.
constexpr int kRecordingMs = 20000;

QStringList itemTexts(const QComboBox* combo)
{
    // Kept in row order with repeats, so comparing two results catches a reordered or doubled
    // entry as well as a missing one.
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
        texts << combo->itemText(i);
    return texts;
}

// The settings' catalog timer, firing every 3 s.
QTimer* catalogTimer(Window* window)
{
    // findChild gives null when there is no such timer, and a timer with another interval counts
    // as absent too: the waits are sized from the constant and would mean nothing for it.
    QTimer* timer = window->findChild<QTimer*>(QStringLiteral("catalogTimer"));
    return timer && timer->interval() == kCatalogIntervalMs ? timer : nullptr;
}

} // namespace

// The settings dialog against the catalog of the private sound server.
class WindowSettingsTest : public QObject
{
    Q_OBJECT

    int counter = 0;
    // The counter goes up before use, so the folders are set1, set2 and so on; each row of a
    // data-driven test gets its own as well.
    QString freshDataDir() { return dataDirFor(QStringLiteral("set%1").arg(++counter)); }

private slots:
    void initTestCase() { initWindowTestProcess(); }

    void initialForm()
    {
        Settings settings = testSettings();
        settings.format = AudioFormat::Mp3;
        settings.microphoneEnabled = true;
        saveSettings(settings);
        WindowRig rig(freshDataDir());
        TB_VERIFY_RIG(rig);

        QCOMPARE(itemTexts(rig.kindCombo),
                 (QStringList{QStringLiteral("Системное устройство вывода"),
                              QStringLiteral("Выбранная звуковая карта"),
                              QStringLiteral("Выбранное приложение")}));
        QCOMPARE(rig.kindCombo->currentIndex(), 0);
        // The system output shows its one device, named by the server.
        QCOMPARE(itemTexts(rig.sourceCombo), QStringList{QStringLiteral("Динамики")});
        // With the system output there is nothing to choose, so the list is only for show;
        // kindChangeClearsTheId() sees it enabled for the cards.
        QVERIFY(!rig.sourceCombo->isEnabled());
        QCOMPARE(rig.formatCombo->currentData().toString(), QStringLiteral("mp3"));
        QCOMPARE(rig.microphoneCombo->itemText(0),
                 QStringLiteral("Системный микрофон (по умолчанию)"));
        QVERIFY(itemTexts(rig.microphoneCombo).contains(QStringLiteral("Виртуальный_микрофон")));
        QCOMPARE(rig.microphoneCombo->currentIndex(), 0);
        QVERIFY(rig.microphoneCombo->isEnabled());
        QCOMPARE(rig.folderEdit->text(), settings.directory);
        // As a child of the window the dialog is destroyed with it, and findChild on the window
        // can reach it.
        QCOMPARE(rig.settingsDialog->parent(), rig.window.get());
        QVERIFY(!rig.settingsDialog->isVisible());
        rig.openSettings->click();
        QVERIFY(rig.settingsDialog->isVisible());
        // Done only hides the dialog: the same pointer is used again right after.
        rig.done->click();
        QVERIFY(!rig.settingsDialog->isVisible());
    }

    void kindChangeClearsTheId()
    {
        Settings settings = testSettings();
        settings.source.id = QStringLiteral("tembrel_headset");
        saveSettings(settings);
        WindowRig rig(freshDataDir());
        TB_VERIFY_RIG(rig);

        rig.kindCombo->setCurrentIndex(1);
        QVERIFY(rig.sourceCombo->isEnabled());
        QVERIFY(rig.sourceCombo->count() >= 2);
        QVERIFY(itemTexts(rig.sourceCombo).contains(QStringLiteral("Гарнитура")));
        // The headset's id was saved before the change and the headset is in this list, yet the
        // first row is chosen: an id does not carry over to another kind.
        QCOMPARE(rig.sourceCombo->currentIndex(), 0);
        Settings saved = loadSettings();
        QCOMPARE(saved.source.kind, SourceKind::OutputDevice);
        QCOMPARE(saved.source.id, rig.sourceCombo->itemData(0).toString());
        QVERIFY(!saved.source.id.isEmpty());

        // Choosing a card saves it at once, and the next refresh keeps it.
        const int headset = rig.sourceCombo->findData(QStringLiteral("tembrel_headset"));
        // findData gives -1 for a missing card. Row 0 is ruled out too, since it is already
        // current and selecting it again would emit no change to save.
        QVERIFY(headset > 0);
        rig.sourceCombo->setCurrentIndex(headset);
        QCOMPARE(loadSettings().source.id, QStringLiteral("tembrel_headset"));
        QSignalSpy tick(catalogTimer(rig.window.get()), &QTimer::timeout);
        // The spy starts at an arbitrary point of the timer's period, so a tick is due within 3000
        // ms; the other 3000 are slack.
        QVERIFY(tick.wait(kCatalogIntervalMs * 2));
        QCOMPARE(rig.sourceCombo->currentData().toString(), QStringLiteral("tembrel_headset"));

        // No application plays: the list is empty and so is the saved id.
        rig.kindCombo->setCurrentIndex(2);
        QCOMPARE(rig.sourceCombo->count(), 0);
        saved = loadSettings();
        QCOMPARE(saved.source.kind, SourceKind::Application);
        QCOMPARE(saved.source.id, QString());
    }

    void absentDevicesStaySelected_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("sourceId");
        QTest::addColumn<QByteArray>("microphoneId");
        QTest::addColumn<QString>("sourceText");
        QTest::addColumn<QString>("microphoneText");

        // An absent card is shown by its id, an absent microphone by a general phrase without the
        // id.
        QTest::newRow("unplugged card and microphone")
            << 1 << QStringLiteral("usb_card_gone") << QByteArray("usb_mic_gone")
            << QStringLiteral("Не подключено: usb_card_gone")
            << QStringLiteral("Не подключено: выбранный микрофон");
        // An empty microphone id is not an absent device: it selects the default entry.
        QTest::newRow("closed application") << 2 << QStringLiteral("app:closed") << QByteArray()
                                            << QStringLiteral("Не подключено: app:closed")
                                            << QStringLiteral("Системный микрофон (по умолчанию)");
        // The contrast to the rows above: devices that are present appear under their own names,
        // without the prefix for absent ones.
        QTest::newRow("present card and microphone")
            << 1 << QStringLiteral("tembrel_headset") << QByteArray("tembrel_mic")
            << QStringLiteral("Гарнитура") << QStringLiteral("Виртуальный_микрофон");
    }

    void absentDevicesStaySelected()
    {
        QFETCH(int, kind);
        QFETCH(QString, sourceId);
        QFETCH(QByteArray, microphoneId);
        QFETCH(QString, sourceText);
        QFETCH(QString, microphoneText);

        Settings settings = testSettings();
        settings.source.kind = static_cast<SourceKind>(kind);
        settings.source.id = sourceId;
        settings.microphoneEnabled = true;
        settings.microphoneId = microphoneId;
        saveSettings(settings);
        WindowRig rig(freshDataDir());
        TB_VERIFY_RIG(rig);

        QCOMPARE(rig.sourceCombo->currentText(), sourceText);
        QCOMPARE(rig.sourceCombo->currentData().toString(), sourceId);
        QCOMPARE(rig.microphoneCombo->currentText(), microphoneText);
        // Exactly one entry: a placeholder must not be added beside a real device, nor, after the
        // refresh below, a second time.
        QCOMPARE(itemTexts(rig.sourceCombo).count(sourceText), 1);

        // A saving change elsewhere and the timer's refresh keep both ids.
        rig.compressionCheck->toggle();
        QSignalSpy tick(catalogTimer(rig.window.get()), &QTimer::timeout);
        QVERIFY(tick.wait(kCatalogIntervalMs * 2));
        QCOMPARE(rig.sourceCombo->currentText(), sourceText);
        QCOMPARE(itemTexts(rig.sourceCombo).count(sourceText), 1);
        QCOMPARE(rig.microphoneCombo->currentText(), microphoneText);
        const Settings saved = loadSettings();
        QCOMPARE(saved.source.id, sourceId);
        QCOMPARE(saved.microphoneId, microphoneId);
        // Shows that the toggle did write the settings, so the two ids above were compared after a
        // save by the form and not as this test first stored them.
        QCOMPARE(saved.compressionEnabled, true);
    }

    void formChangesAreSaved()
    {
        Settings settings = testSettings();
        settings.microphoneEnabled = true;
        settings.microphoneId = "tembrel_mic";
        saveSettings(settings);
        WindowRig rig(freshDataDir());
        TB_VERIFY_RIG(rig);

        // Switching the microphone off disables its list but keeps the chosen id, so switching it
        // on again brings back the same device.
        rig.microphoneCheck->setChecked(false);
        QVERIFY(!rig.microphoneCombo->isEnabled());
        Settings saved = loadSettings();
        QCOMPARE(saved.microphoneEnabled, false);
        QCOMPARE(saved.microphoneId, QByteArray("tembrel_mic"));
        rig.microphoneCheck->setChecked(true);
        QVERIFY(rig.microphoneCombo->isEnabled());
        QCOMPARE(loadSettings().microphoneEnabled, true);

        rig.formatCombo->setCurrentIndex(rig.formatCombo->findData(QStringLiteral("wav")));
        QCOMPARE(loadSettings().format, AudioFormat::Wav);

        auto* echo = rig.settingsDialog->findChild<QCheckBox*>(QStringLiteral("echoCancellation"));
        auto* noise = rig.settingsDialog->findChild<QCheckBox*>(QStringLiteral("noiseSuppression"));
        QVERIFY(echo && noise);
        // The starting states matter: setChecked() emits toggled only on a change, so each box
        // must begin opposite to the value set below.
        QVERIFY(echo->isChecked());
        QVERIFY(!noise->isChecked());
        echo->setChecked(false);
        noise->setChecked(true);
        saved = loadSettings();
        QCOMPARE(saved.echoCancellation, false);
        QCOMPARE(saved.noiseSuppression, true);

        const QString folder = QDir(testRoot()).filePath(QStringLiteral("Мои записи"));
        rig.settingsDialog->show();
        rig.folderEdit->setFocus();
        // Only the outer blanks, tab included, may go; the space inside the folder's name has to
        // survive.
        rig.folderEdit->setText(QStringLiteral("  ") + folder + QStringLiteral("\t "));
        // setText() does not emit editingFinished; Return does. In a QDialog the same key can also
        // press an auto-default button, hence the look for a file chooser below.
        QTest::keyClick(rig.folderEdit, Qt::Key_Return);
        QCOMPARE(loadSettings().directory, folder);
        // Enter finishes the field; it does not open the folder chooser.
        for (QWidget* widget : QApplication::topLevelWidgets())
            QVERIFY(!(qobject_cast<QFileDialog*>(widget) && widget->isVisible()));
    }

    void frozenWhileRecording()
    {
        // An application that is not playing: the recording starts and waits
        // for it, and its later appearance tells whether the list was re-read.
        Settings settings = testSettings();
        settings.source.kind = SourceKind::Application;
        settings.source.id = QStringLiteral("app:not-yet");
        saveSettings(settings);
        auto server = SoundServer::shared();
        QVERIFY(server);
        WindowRig rig(freshDataDir());
        TB_VERIFY_RIG(rig);
        MessageBoxCloser closer;
        QTimer* timer = catalogTimer(rig.window.get());
        QVERIFY(timer);

        rig.record->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), QStringLiteral("● Записываем"), kRecordingMs);
        QVERIFY(!rig.sources->isEnabled());
        // Closing the dialog stays possible while the choices in it are locked.
        QVERIFY(rig.done->isEnabled());

        ToneSpec tone;
        tone.applicationName = QStringLiteral("Созвон позже");
        // The tone lasts as long as this pointer: destroying a QProcess kills its process, so the
        // application does not play on into the next test.
        const std::unique_ptr<QProcess> player = server->playTone(tone);
        QVERIFY(player);
        const QStringList before = itemTexts(rig.sourceCombo);
        QSignalSpy tick(timer, &QTimer::timeout);
        QVERIFY(tick.wait(kCatalogIntervalMs * 2));
        // The first tick may follow the tone at once; the second comes a whole interval later.
        // Both waits also require the timer to keep firing during the recording, so it is the list
        // that stands still, not the clock.
        QVERIFY(tick.wait(kCatalogIntervalMs * 2));
        QCOMPARE(itemTexts(rig.sourceCombo), before);
        // Without this, an application listed before the snapshot was taken would make the
        // equality above pass.
        QVERIFY(!before.contains(QStringLiteral("Созвон позже")));

        rig.stop->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusText(), QStringLiteral("Готов к записи"), kRecordingMs);
        QVERIFY(rig.sources->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(
            itemTexts(rig.sourceCombo).contains(QStringLiteral("Созвон позже")),
            kCatalogIntervalMs * 3);
        // The chosen application is still the one that has not appeared.
        QCOMPARE(rig.sourceCombo->currentData().toString(), QStringLiteral("app:not-yet"));
        QVERIFY(rig.fatalMessages.isEmpty());
    }

    void listsWaitForAnOpenPopup()
    {
        Settings settings = testSettings();
        settings.source.kind = SourceKind::Application;
        settings.source.id = QStringLiteral("app:not-yet");
        saveSettings(settings);
        auto server = SoundServer::shared();
        QVERIFY(server);
        WindowRig rig(freshDataDir());
        TB_VERIFY_RIG(rig);
        QTimer* timer = catalogTimer(rig.window.get());
        QVERIFY(timer);
        rig.settingsDialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.settingsDialog));
        rig.sourceCombo->showPopup();
        QTRY_VERIFY(rig.sourceCombo->view()->isVisible());

        ToneSpec tone;
        // A name different from the one in frozenWhileRecording(), so an entry left from there
        // could not satisfy the check at the end.
        tone.applicationName = QStringLiteral("Созвон под списком");
        const std::unique_ptr<QProcess> player = server->playTone(tone);
        QVERIFY(player);
        const QStringList before = itemTexts(rig.sourceCombo);
        QSignalSpy tick(timer, &QTimer::timeout);
        QVERIFY(tick.wait(kCatalogIntervalMs * 2));
        QVERIFY(tick.wait(kCatalogIntervalMs * 2));
        QCOMPARE(itemTexts(rig.sourceCombo), before);
        // Had the popup closed by itself, the unchanged list would say nothing about waiting for
        // it.
        QVERIFY(rig.sourceCombo->view()->isVisible());

        // Nothing but closing the popup happens here, so the new entry has to come from a later
        // refresh, not from a change of the selection.
        rig.sourceCombo->hidePopup();
        QTRY_VERIFY_WITH_TIMEOUT(
            itemTexts(rig.sourceCombo).contains(QStringLiteral("Созвон под списком")),
            kCatalogIntervalMs * 3);
    }
};

// The class is declared in a .cpp file, so moc's output has to be included after it for its
// meta-object code to be built.
QTEST_MAIN(WindowSettingsTest)
#include "tst_windowsettings.moc"
