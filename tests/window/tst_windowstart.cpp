/*
 * Drives the window through refused starts, idle texts and library failures, and checks what the
 * user is shown. The refusal and text tests save settings first, then build a WindowRig on a data
 * folder and inspect its widgets. The two failure tests call launchWindow instead, which runs its
 * own event loop, and check its return value of 1 together with the one critical box. Settings
 * pass through the store shared by the process, so each test saves its own before a window exists.
 * Files live under the test root, in data folders named after the test or the data row.
 */
#include "app/windowlaunch.h"
#include "tests/support/messageboxcloser.h"
#include "tests/window/windowrig.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>

#include <unistd.h>

using namespace tb;
using namespace tb::test;

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kLaunchDeadlineMs = 30000;

// Root ignores a folder's permissions; the refusal is checked as the user
// whose folder it is.
class AsNobody
{
public:
    // Without root there is nothing to give up and active stays false. With root, active ends up
    // true only if the switch succeeded, so the destructor never undoes a change that was not
    // made.
    AsNobody() : active(geteuid() == 0)
    {
        if (active)
            active = seteuid(kNobody) == 0;
    }
    ~AsNobody()
    {
        // Only the effective user was changed, which is what lets the process take root back. If
        // that fails the run is aborted, because every later test would otherwise go on as the
        // wrong user.
        if (active && seteuid(0) != 0)
            qFatal("could not return to root");
    }
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;

private:
    bool active;
};

// The probe names begin with a dot, so QDir leaves them out unless Hidden is given. A folder
// without leftovers gives an empty list.
QStringList probeFiles(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral(".tembrel-check-*")},
                                  QDir::Files | QDir::Hidden | QDir::System);
}

// Drops a table of the library under the running window, so that its next
// write fails inside the database.
bool dropTable(const QString& dataDir, const QString& table)
{
    const QString name = QStringLiteral("dropper");
    bool ok = false;
    {
        // The inner block ends the life of the QSqlDatabase handle before removeDatabase runs. Qt
        // warns that the connection is still in use when a handle outlives it. The connection has
        // a name of its own, so the default connection is not touched.
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        database.setDatabaseName(libraryPath(dataDir));
        // A failed open skips the statement and leaves ok false. The table name goes into the SQL
        // as plain text, so pass only fixed names.
        ok =
            database.open() && QSqlQuery(database).exec(QStringLiteral("DROP TABLE %1").arg(table));
        database.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// The cast passes over other top-level widgets, such as message boxes. The result is null before
// the window is shown and again once it is hidden or gone, and the last test relies on both.
Window* shownWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = dynamic_cast<Window*>(widget); window && window->isVisible())
            return window;
    }
    return nullptr;
}

} // namespace

// Start checks and fatal library failures, without a sound server: nothing
// here gets as far as the recorder, and an empty catalog lists no cards.
class WindowStartTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first test, so the application's names are set before any saveSettings
    // call.
    void initTestCase() { initWindowTestProcess(); }

    void refusalsLeaveNoRowAndNoProbe_data()
    {
        // The number is cast to SourceKind in the test. Rows with kind 1 or 2 use an ordinary
        // folder name and leave the source unchosen, while rows with kind 0 differ only in the
        // folder, so each row has one reason to be refused.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("message");

        const QString chooseSource =
            QStringLiteral("Выберите устройство или приложение в настройках");
        QTest::newRow("card not chosen") << 1 << QStringLiteral("ok") << chooseSource;
        QTest::newRow("application not chosen") << 2 << QStringLiteral("ok") << chooseSource;
        QTest::newRow("folder under a file") << 0 << QStringLiteral("blocker/recordings")
                                             << QStringLiteral("Не удалось создать папку записей");
        QTest::newRow("read-only folder") << 0 << QStringLiteral("readonly")
                                          << QStringLiteral("Папка записей недоступна для записи");
    }

    void refusalsLeaveNoRowAndNoProbe()
    {
        QFETCH(int, kind);
        QFETCH(QString, folder);
        QFETCH(QString, message);

        const QString root = testRoot();
        const QString blocker = QDir(root).filePath(QStringLiteral("blocker"));
        // The test body runs once per row under the same root, so the file is made by the first
        // row and kept. A plain file in the place of a parent folder makes "blocker/recordings"
        // impossible to create, even for root.
        if (!QFileInfo::exists(blocker)) {
            QFile file(blocker);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const QString readOnly = QDir(root).filePath(QStringLiteral("readonly"));
        QVERIFY(QDir().mkpath(readOnly));
        QVERIFY(QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ExeOwner |
                                                    QFile::ReadGroup | QFile::ExeGroup |
                                                    QFile::ReadOther | QFile::ExeOther));
        // nobody, still in root's groups, must reach the folder to find it
        // read-only.
        QVERIFY(QFile::setPermissions(root, QFile::permissions(root) | QFile::ExeGroup |
                                                QFile::ExeOther));

        // The rig takes only a data folder, so these settings reach the window through the store
        // and must be saved before the rig is built.
        Settings settings = testSettings(folder);
        settings.source.kind = static_cast<SourceKind>(kind);
        saveSettings(settings);
        // The row's tag names the data folder, for example "data-read-only folder", so each row
        // starts with a library of its own and the check for no rows is not disturbed by another
        // row.
        const QString dataDir = dataDirFor(QString::fromLatin1(QTest::currentDataTag()));

        WindowRig rig(dataDir);
        TB_VERIFY_RIG(rig);
        MessageBoxCloser closer;
        {
            // Only the click runs as the other user. The rig is built before the switch, and the
            // checks below run after root is restored at the end of the block.
            AsNobody user;
            rig.record->click();
        }
        QCOMPARE(closer.boxes.size(), 1);
        QCOMPARE(closer.boxes.at(0).title, QStringLiteral("Tembrel"));
        QCOMPARE(closer.boxes.at(0).text, message);
        QCOMPARE(closer.boxes.at(0).icon, QMessageBox::Warning);

        QVERIFY(rig.rows().isEmpty());
        QCOMPARE(rig.statusText(), QStringLiteral("Готов к записи"));
        QVERIFY(rig.record->isEnabled());
        QCOMPARE(rig.window->windowTitle(), QStringLiteral("Tembrel"));
        // In the "folder under a file" row the directory cannot exist, so there is nothing to
        // search for probes.
        if (QFileInfo(settings.directory).isDir())
            QCOMPARE(probeFiles(settings.directory), QStringList());
        // A refused start is reported as a warning and must not reach the handler for fatal
        // failures.
        QVERIFY(rig.fatalMessages.isEmpty());
    }

    // What the user reads on the idle window and in its settings dialog.
    void idleTexts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QString>("text");

        // The object name doubles as the row's tag, so a failure report names the widget. The
        // texts are UTF-8 literals and need fromUtf8 for the Cyrillic letters.
        const auto row = [](const char* name, const char* property, const char* text) {
            QTest::newRow(name) << QString::fromLatin1(name) << QByteArray(property)
                                << QString::fromUtf8(text);
        };
        row("record", "text", "●  Начать запись");
        row("pause", "text", "Пауза");
        row("stop", "text", "Остановить");
        row("openJournal", "text", "Журнал");
        row("openSettings", "text", "Настройки");
        row("callTitle", "placeholderText", "Название созвона — можно оставить пустым");
        row("timer", "text", "00:00:00");
        row("recordingStatus", "text", "Готов к записи");
        row("microphoneSource", "text", "Микрофон");
        row("otherSideSource", "text", "Звук собеседников");
        row("settingsDialog", "windowTitle", "Настройки записи");
        row("sources", "title", "Источники и сохранение");
        row("microphoneEnabled", "text", "Добавлять микрофон в запись");
        row("done", "text", "Готово");
        row("updates", "title", "Обновления");
    }

    void idleTexts()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, property);
        QFETCH(QString, text);
        saveSettings(testSettings());
        WindowRig rig(dataDirFor(QStringLiteral("texts")));
        // Looked up as a plain QObject, because the rows mix buttons, labels, edits, group boxes
        // and a dialog. A property the widget lacks would read as an empty string and fail the
        // comparison, as no row expects an empty text.
        const QObject* widget = rig.window->findChild<QObject*>(name);
        QVERIFY2(widget, qPrintable(name));
        QCOMPARE(widget->property(property.constData()).toString(), text);
    }

    void unreadableLibraryEndsTheLaunch()
    {
        const QString dataDir = dataDirFor(QStringLiteral("not-a-database"));
        QVERIFY(QDir().mkpath(dataDir));
        QByteArray bytes;
        // The file must have content: SQLite takes an empty file for a new database and would open
        // it without complaint.
        for (int i = 0; i < 512; ++i)
            bytes += "Это не база данных, а заметки.\n";
        {
            QFile file(libraryPath(dataDir));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
        saveSettings(testSettings());

        MessageBoxCloser closer;
        QCOMPARE(launchWindow(dataDir, true), 1);
        QCOMPARE(closer.boxes.size(), 1);
        QCOMPARE(closer.boxes.at(0).title, QStringLiteral("Tembrel"));
        QCOMPARE(closer.boxes.at(0).icon, QMessageBox::Critical);
        QVERIFY2(closer.boxes.at(0).text.contains(QStringLiteral("not a database")),
                 qPrintable(closer.boxes.at(0).text));
        // The failed launch must leave the user's file byte for byte as it was, neither recreated
        // nor repaired.
        QFile file(libraryPath(dataDir));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), bytes);
    }

    void libraryFailureInAHandlerEndsTheLaunch()
    {
        const QString dataDir = dataDirFor(QStringLiteral("dropped"));
        saveSettings(testSettings());

        // Runs inside the launch's event loop: break the library under the
        // shown window, then press record, whose insert must fail.
        bool clicked = false;
        QTimer driver;
        driver.setInterval(20);
        // The captured locals stay valid because launchWindow returns before this function does.
        // Ticks that find no visible window yet simply wait for the next one, 20 ms later.
        connect(&driver, &QTimer::timeout, this, [&] {
            Window* window = shownWindow();
            if (!window || clicked)
                return;
            // Set before the work, since a message box opened by the click runs a nested event
            // loop in which this timer keeps firing. A later tick must not drop the tables or
            // click again.
            clicked = true;
            if (!dropTable(dataDir, QStringLiteral("events")) ||
                !dropTable(dataDir, QStringLiteral("recordings"))) {
                qWarning("could not break the library");
                // Codes 2 and 3 differ from the expected 1, so the comparison below tells a failed
                // setup or a passed deadline from the failure under test.
                QCoreApplication::exit(2);
                return;
            }
            window->findChild<QPushButton*>(QStringLiteral("record"))->click();
        });
        driver.start();
        // Never hang the run if the failure is swallowed.
        QTimer::singleShot(kLaunchDeadlineMs, qApp, [] { QCoreApplication::exit(3); });

        MessageBoxCloser closer;
        QCOMPARE(launchWindow(dataDir, false), 1);
        QVERIFY(clicked);
        QCOMPARE(closer.boxes.size(), 1);
        QCOMPARE(closer.boxes.at(0).title, QStringLiteral("Tembrel"));
        QCOMPARE(closer.boxes.at(0).icon, QMessageBox::Critical);
        QVERIFY2(closer.boxes.at(0).text.contains(QStringLiteral("no such table")),
                 qPrintable(closer.boxes.at(0).text));
        // The window must be off the screen by the time the launch returns.
        QVERIFY(!shownWindow());
    }
};

QTEST_MAIN(WindowStartTest)
#include "tst_windowstart.moc"
