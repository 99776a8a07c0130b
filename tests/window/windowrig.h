#pragma once

#include "app/window.h"
#include "core/metatypes.h"
#include "core/settings.h"
#include "core/settingsstore.h"
#include "library/library.h"
#include "tests/support/testpaths.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QtTest>

#include <memory>

namespace tb::test {

// The identity start-up gives the process, so that the window's settings
// land in the isolated settings store of this test run.
inline void initWindowTestProcess()
{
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
    settings.directory = QDir(testRoot()).filePath(folderName);
    return settings;
}

inline QString dataDirFor(const QString& name)
{
    return QDir(testRoot()).filePath(QStringLiteral("data-") + name);
}

inline QString libraryPath(const QString& dataDir)
{
    return QDir(dataDir).filePath(QStringLiteral("library.sqlite3"));
}

// Rows of a library as the window wrote them, read through a connection of
// our own.
inline QList<Recording> libraryRows(const QString& dataDir)
{
    Library library(libraryPath(dataDir));
    return library.list(QString(), QDate());
}

inline QJsonArray libraryEvents(const QString& dataDir, const QString& id)
{
    Library library(libraryPath(dataDir));
    return library.events(id);
}

inline QStringList eventKinds(const QJsonArray& events)
{
    QStringList kinds;
    for (const QJsonValue& event : events)
        kinds << event.toObject().value(QStringLiteral("kind")).toString();
    return kinds;
}

// A window built in this process, with handles on the widgets the tests
// drive. Widgets without an object name are found by their text or order.
class WindowRig
{
public:
    explicit WindowRig(const QString& folder) : dataDir(folder)
    {
        Window::setFatalHandler([this](const QString& message) { fatalMessages << message; });
        window = std::make_unique<Window>(dataDir);
        find();
    }

    ~WindowRig()
    {
        window.reset();
        Window::setFatalHandler({});
    }

    QWidget* central() const { return window->centralWidget(); }

    template <typename T> T* byText(QWidget* parent, const QString& text) const
    {
        const QList<T*> all = parent->findChildren<T*>();
        for (T* widget : all) {
            if (widget->text() == text)
                return widget;
        }
        return nullptr;
    }

    QString statusText() const { return status->text(); }
    QList<Recording> rows() const { return libraryRows(dataDir); }

    QString dataDir;
    std::unique_ptr<Window> window;
    QStringList fatalMessages;

    QPushButton* record = nullptr;
    QPushButton* pause = nullptr;
    QPushButton* stop = nullptr;
    QPushButton* openSettings = nullptr;
    QLineEdit* title = nullptr;
    QLabel* timer = nullptr;
    QLabel* status = nullptr;
    QLabel* microphoneLabel = nullptr;
    QLabel* systemLabel = nullptr;
    QProgressBar* microphoneLevel = nullptr;
    QProgressBar* systemLevel = nullptr;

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
        QWidget* panel = central();
        record = panel->findChild<QPushButton*>(QStringLiteral("record"));
        openSettings = panel->findChild<QPushButton*>(QStringLiteral("openSettings"));
        pause = byText<QPushButton>(panel, QStringLiteral("Пауза"));
        stop = byText<QPushButton>(panel, QStringLiteral("Остановить"));
        title = panel->findChild<QLineEdit*>();
        timer = byText<QLabel>(panel, QStringLiteral("00:00:00"));
        status = byText<QLabel>(panel, QStringLiteral("Готов к записи"));
        microphoneLabel = byText<QLabel>(panel, QStringLiteral("Микрофон"));
        systemLabel = byText<QLabel>(panel, QStringLiteral("Звук собеседников"));
        const QList<QProgressBar*> bars = panel->findChildren<QProgressBar*>();
        if (bars.size() == 2) {
            microphoneLevel = bars.at(0);
            systemLevel = bars.at(1);
        }

        for (QDialog* dialog : window->findChildren<QDialog*>()) {
            if (dialog->windowTitle() == QStringLiteral("Настройки записи"))
                settingsDialog = dialog;
        }
        if (!settingsDialog)
            return;
        for (QGroupBox* group : settingsDialog->findChildren<QGroupBox*>()) {
            if (group->title() == QStringLiteral("Источники и сохранение"))
                sources = group;
        }
        done = byText<QPushButton>(settingsDialog, QStringLiteral("Готово"));
        if (!sources)
            return;
        const QList<QComboBox*> combos = sources->findChildren<QComboBox*>();
        if (combos.size() == 4) {
            kindCombo = combos.at(0);
            sourceCombo = combos.at(1);
            microphoneCombo = combos.at(2);
            formatCombo = combos.at(3);
        }
        microphoneCheck = byText<QCheckBox>(sources, QStringLiteral("Добавлять микрофон в запись"));
        compressionCheck = sources->findChild<QCheckBox*>(QStringLiteral("compressionEnabled"));
        folderEdit = sources->findChild<QLineEdit*>();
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
