/*
 * Gives the window tests a real Window on a throwaway data folder, with pointers to its widgets
 * and a view of what it stored. A test process first calls initWindowTestProcess, then saves
 * settings built by testSettings, and only then creates a WindowRig, whose window finds them in
 * the store. Results are read from the widgets or from the library file through a separate Library
 * object. Settings and data folders hang off the same test root, so tests that pass the same name
 * share files.
 */
#pragma once

#include "app/startup.h"
#include "app/window.h"
#include "core/metatypes.h"
#include "core/settings.h"
#include "core/settingsstore.h"
#include "library/library.h"
#include "tests/support/testpaths.h"
#include "widgets/levelmeter.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QtTest>

#include <memory>

namespace tb::test {

// The identity start-up gives the process, so that the window's settings
// land in the isolated settings store of this test run.
inline void initWindowTestProcess()
{
    // Both names must be set before settings are first saved or loaded, since they select the
    // store.
    QCoreApplication::setOrganizationName(QStringLiteral("Tembrel"));
    QCoreApplication::setApplicationName(QStringLiteral("Tembrel"));
    registerMetaTypes();
}

// Settings for a test: the other side from the system output, no compressor
// (so that tones keep their level), recordings under the test root.
inline Settings testSettings(const QString& folderName = QStringLiteral("recordings"))
{
    Settings settings;
    settings.compressionEnabled = false;
    settings.microphoneEnabled = false;
    // Only the path is built here and the folder is not created. An absolute folderName would
    // replace the test root, as QDir::filePath returns absolute names unchanged.
    settings.directory = QDir(testRoot()).filePath(folderName);
    return settings;
}

// The name "tray" gives "data-tray" under the test root. The folder is not created here, so a test
// that puts a file in it beforehand has to make it.
inline QString dataDirFor(const QString& name)
{
    return QDir(testRoot()).filePath(QStringLiteral("data-") + name);
}

// Has to name the same file the window uses inside its data folder, because tests plant, break and
// read the library through this path.
inline QString libraryPath(const QString& dataDir)
{
    return QDir(dataDir).filePath(QStringLiteral("library.sqlite3"));
}

// Rows of a library as the window wrote them, read through a connection of
// our own.
inline QList<Recording> libraryRows(const QString& dataDir)
{
    // A new Library is opened for each call, so the rows come from the file and not from the
    // window's memory. Poll this when the window may still be writing.
    Library library(libraryPath(dataDir));
    return library.list(QString(), QDate());
}

inline QJsonArray libraryEvents(const QString& dataDir, const QString& id)
{
    Library library(libraryPath(dataDir));
    return library.events(id);
}

// Keeps the order and gives one entry per event. An event without a "kind" string yields an empty
// string, so the list's length still matches the array's.
inline QStringList eventKinds(const QJsonArray& events)
{
    QStringList kinds;
    for (const QJsonValue& event : events)
        kinds << event.toObject().value(QStringLiteral("kind")).toString();
    return kinds;
}

// A window built in this process, with handles on the widgets the tests
// drive, found by their object names.
class WindowRig
{
public:
    explicit WindowRig(const QString& folder) : dataDir(folder)
    {
        // The program's own media backend, for the journal's player.
        chooseMediaBackend();
        // Installed before the window is built, so failures in its constructor are collected too.
        // The handler is shared by all windows and captures this rig, so keep one rig alive at a
        // time.
        Window::setFatalHandler([this](const QString& message) { fatalMessages << message; });
        window = std::make_unique<Window>(dataDir);
        find();
    }

    ~WindowRig()
    {
        // The window has to go first, while the handler and fatalMessages still exist. Left to the
        // members' own order, fatalMessages would be destroyed before the window. The handler is
        // then cleared because it points into this rig.
        window.reset();
        Window::setFatalHandler({});
    }

    // Searches all descendants, so widgets inside the settings dialog are found as well. The
    // result is null when the name is missing or belongs to another type.
    template <typename T> T* named(const char* name) const
    {
        return window->findChild<T*>(QLatin1String(name));
    }

    // Uses the status pointer unchecked, so run TB_VERIFY_RIG first when the layout may have
    // changed.
    QString statusText() const { return status->text(); }
    QList<Recording> rows() const { return libraryRows(dataDir); }

    QString dataDir;
    std::unique_ptr<Window> window;
    QStringList fatalMessages;

    // The handles below are borrowed: the window owns the widgets, and the pointers dangle once it
    // is reset.
    QPushButton* record = nullptr;
    QPushButton* pause = nullptr;
    QPushButton* stop = nullptr;
    QPushButton* openSettings = nullptr;
    QLineEdit* title = nullptr;
    QLabel* timer = nullptr;
    QLabel* status = nullptr;
    QLabel* microphoneLabel = nullptr;
    QLabel* systemLabel = nullptr;
    LevelMeter* microphoneLevel = nullptr;
    LevelMeter* systemLevel = nullptr;

    QDialog* settingsDialog = nullptr;
    QGroupBox* sources = nullptr;
    QComboBox* kindCombo = nullptr;
    QComboBox* sourceCombo = nullptr;
    QComboBox* microphoneCombo = nullptr;
    QComboBox* formatCombo = nullptr;
    QCheckBox* microphoneCheck = nullptr;
    QCheckBox* compressionCheck = nullptr;
    QLineEdit* folderEdit = nullptr;
    QPushButton* done = nullptr;

private:
    void find()
    {
        record = named<QPushButton>("record");
        openSettings = named<QPushButton>("openSettings");
        pause = named<QPushButton>("pause");
        stop = named<QPushButton>("stop");
        title = named<QLineEdit>("callTitle");
        timer = named<QLabel>("timer");
        status = named<QLabel>("recordingStatus");
        microphoneLabel = named<QLabel>("microphoneSource");
        // The "system" handles stand for the widgets whose object names begin with "otherSide".
        systemLabel = named<QLabel>("otherSideSource");
        microphoneLevel = named<LevelMeter>("microphoneLevel");
        systemLevel = named<LevelMeter>("otherSideLevel");

        settingsDialog = named<QDialog>("settingsDialog");
        sources = named<QGroupBox>("sources");
        done = named<QPushButton>("done");
        kindCombo = named<QComboBox>("sourceKind");
        sourceCombo = named<QComboBox>("source");
        microphoneCombo = named<QComboBox>("microphone");
        formatCombo = named<QComboBox>("format");
        microphoneCheck = named<QCheckBox>("microphoneEnabled");
        compressionCheck = named<QCheckBox>("compressionEnabled");
        folderEdit = named<QLineEdit>("folder");
    }
};

// Every handle was found: the layout the tests rely on is in place.
#define TB_VERIFY_RIG(rig)                                                                         \
    do {                                                                                           \
        QVERIFY((rig).record && (rig).pause && (rig).stop && (rig).openSettings);                  \
        QVERIFY((rig).title && (rig).timer && (rig).status);                                       \
        QVERIFY((rig).microphoneLabel && (rig).systemLabel);                                       \
        QVERIFY((rig).microphoneLevel && (rig).systemLevel);                                       \
        QVERIFY((rig).settingsDialog && (rig).sources && (rig).done);                              \
        QVERIFY((rig).kindCombo && (rig).sourceCombo && (rig).microphoneCombo);                    \
        QVERIFY((rig).formatCombo && (rig).microphoneCheck && (rig).compressionCheck);             \
        QVERIFY((rig).folderEdit);                                                                 \
    } while (false)

} // namespace tb::test
