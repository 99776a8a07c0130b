/*
 * Checks that settings and call automation survive a save and a load through QSettings, and that
 * missing or invalid stored values turn into defaults. Some tests write raw keys and then load,
 * others save a whole record and inspect the keys or load it back, so both the key names and the
 * conversions are held in place. All of them work on one store, which is emptied before each test.
 */
#include "core/settingsstore.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

using namespace tb;

// run-isolated.sh points XDG_CONFIG_HOME and HOME into a folder of this run,
// so the store and the music folder here are never the user's.
class SettingsStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Both names go into the path of a default-constructed QSettings, so they must be set
        // before the first one is created.
        QCoreApplication::setOrganizationName(QStringLiteral("Tembrel"));
        QCoreApplication::setApplicationName(QStringLiteral("Tembrel"));
        // Needed ahead of the next check: startsWith() with an empty string is true for any path,
        // so an unset variable would let a store outside the test folder pass.
        QVERIFY(!qEnvironmentVariable("TEMBREL_TEST_ROOT").isEmpty());
        QVERIFY(QSettings().fileName().startsWith(qEnvironmentVariable("TEMBREL_TEST_ROOT")));
    }

    // Qt Test calls this before each test function and each data row. If initTestCase() fails, the
    // tests do not run and nothing gets cleared.
    void init() { QSettings().clear(); }

    void emptyStoreGivesDefaults()
    {
        const Settings settings = loadSettings();
        QCOMPARE(settings.source.kind, SourceKind::SystemOutput);
        QVERIFY(settings.source.id.isEmpty());
        QVERIFY(settings.microphoneEnabled);
        QVERIFY(settings.microphoneId.isEmpty());
        QCOMPARE(settings.format, AudioFormat::Opus);
        QVERIFY(settings.compressionEnabled);
        QVERIFY(!settings.separateTracks);
        QVERIFY(settings.echoCancellation);
        QVERIFY(!settings.noiseSuppression);
        const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
        QVERIFY(music.startsWith(qEnvironmentVariable("TEMBREL_TEST_ROOT")));
        QCOMPARE(settings.directory, music + QDir::separator() + QStringLiteral("Tembrel"));
    }

    void sourceKind_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<SourceKind>("kind");
        QTest::newRow("0") << QVariant(0) << SourceKind::SystemOutput;
        QTest::newRow("1") << QVariant(1) << SourceKind::OutputDevice;
        QTest::newRow("2") << QVariant(2) << SourceKind::Application;
        // Numbers beyond the known kinds on either side, and text that is no number, give
        // SystemOutput.
        QTest::newRow("7") << QVariant(7) << SourceKind::SystemOutput;
        QTest::newRow("-1") << QVariant(-1) << SourceKind::SystemOutput;
        QTest::newRow("text") << QVariant(QStringLiteral("abc")) << SourceKind::SystemOutput;
    }

    void sourceKind()
    {
        QFETCH(QVariant, stored);
        QFETCH(SourceKind, kind);
        {
            // The inner scope destroys the writer before loadSettings() reads the store.
            QSettings store;
            store.setValue("source/kind", stored);
            store.setValue("source/id", QStringLiteral("gone_sink"));
        }
        const Settings settings = loadSettings();
        QCOMPARE(settings.source.kind, kind);
        // The id is kept as stored even when the kind was invalid and fell back: a row with 7
        // loads as SystemOutput with "gone_sink".
        QCOMPARE(settings.source.id, QStringLiteral("gone_sink"));
    }

    void unknownFormatIsSavedBackAsOpus()
    {
        // Upper case is not recognised, so "MP3" loads as Opus, and the next save replaces the
        // stored text with "opus".
        QSettings().setValue("audio/format", QStringLiteral("MP3"));
        const Settings settings = loadSettings();
        QCOMPARE(settings.format, AudioFormat::Opus);
        saveSettings(settings);
        QCOMPARE(QSettings().value("audio/format").toString(), QStringLiteral("opus"));
    }

    void roundTrip()
    {
        Settings settings;
        // The switches and the format below are set away from their defaults, so a field that
        // saving or loading skips comes back as the default and fails the comparison.
        settings.source = {SourceKind::Application, QStringLiteral("app:firefox-esr")};
        settings.microphoneEnabled = false;
        settings.compressionEnabled = false;
        // The id is raw bytes, not text. The explicit length carries it past the embedded zero: 15
        // readable characters, \x01, \xff, the zero, "x" and the literal's own terminator make 20.
        settings.microphoneId = QByteArray("alsa_input.usb-\x01\xff\0x", 20);
        settings.format = AudioFormat::Wav;
        settings.directory = QStringLiteral("/tmp/Записи звонков");
        settings.separateTracks = true;
        settings.echoCancellation = false;
        settings.noiseSuppression = true;
        saveSettings(settings);
        // Reading the keys directly catches a rename made in both saving and loading, which the
        // round trip alone would not notice.
        QCOMPARE(QSettings().value(QStringLiteral("audio/separateTracks")).toBool(), true);
        QCOMPARE(QSettings().value(QStringLiteral("audio/echoCancellation")).toBool(), false);
        QCOMPARE(QSettings().value(QStringLiteral("audio/noiseSuppression")).toBool(), true);

        const Settings loaded = loadSettings();
        QCOMPARE(loaded.source.kind, settings.source.kind);
        QCOMPARE(loaded.source.id, settings.source.id);
        QCOMPARE(loaded.microphoneEnabled, false);
        QCOMPARE(loaded.compressionEnabled, false);
        QCOMPARE(loaded.microphoneId, settings.microphoneId);
        QCOMPARE(loaded.format, AudioFormat::Wav);
        QCOMPARE(loaded.directory, settings.directory);
        QCOMPARE(loaded.separateTracks, true);
        QCOMPARE(loaded.echoCancellation, false);
        QCOMPARE(loaded.noiseSuppression, true);

        // A second save must overwrite the stored "wav" rather than leave the earlier value in
        // place.
        settings.format = AudioFormat::Mp3;
        saveSettings(settings);
        QCOMPARE(loadSettings().format, AudioFormat::Mp3);
    }

    void automationDefaultsAndKeys()
    {
        // init() has just emptied the store, so these are the values for absent keys.
        const Automation none = loadAutomation();
        QVERIFY(!none.enabled);
        QVERIFY(none.applications.isEmpty());
        QCOMPARE(none.startDelayMs, 2000);
        QCOMPARE(none.stopDelayMs, 5000);
        QVERIFY(none.afterCall.isEmpty());

        Automation automation;
        automation.enabled = true;
        automation.applications = {QStringLiteral("app:firefox-esr")};
        automation.startDelayMs = 300;
        automation.stopDelayMs = 700;
        // The command holds quotes, a space and a percent sign, and must come back character for
        // character, with %f left unexpanded.
        automation.afterCall = QStringLiteral("cp %f \"/mnt/calls/\"");
        saveAutomation(automation);
        const QSettings store;
        QCOMPARE(store.value("auto/enabled").toBool(), true);
        QCOMPARE(store.value("auto/applications").toStringList(),
                 QStringList{QStringLiteral("app:firefox-esr")});
        QCOMPARE(store.value("auto/startDelayMs").toInt(), 300);
        QCOMPARE(store.value("auto/stopDelayMs").toInt(), 700);
        QCOMPARE(store.value("hooks/afterCall").toString(), automation.afterCall);
        const Automation back = loadAutomation();
        QCOMPARE(back.applications, automation.applications);
        QCOMPARE(back.startDelayMs, 300);
        QCOMPARE(back.stopDelayMs, 700);
        QCOMPARE(back.afterCall, automation.afterCall);
    }

    void badDelaysFallBackToDefaults()
    {
        {
            QSettings store;
            // Each delay falls back on its own: the negative start delay gives 2000 ms and the
            // non-numeric stop delay gives 5000 ms.
            store.setValue("auto/startDelayMs", -5);
            store.setValue("auto/stopDelayMs", QStringLiteral("soon"));
        }
        const Automation automation = loadAutomation();
        QCOMPARE(automation.startDelayMs, 2000);
        QCOMPARE(automation.stopDelayMs, 5000);
    }
};

QTEST_GUILESS_MAIN(SettingsStoreTest)
#include "tst_settingsstore.moc"
