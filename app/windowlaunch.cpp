#include "app/windowlaunch.h"

#include "app/terminationwatcher.h"
#include "app/window.h"
#include "core/settingsstore.h"
#include "library/libraryrepair.h"
#include "media/exportjob.h"
#include "media/mediaduration.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTimer>

#include <exception>
#include <memory>

namespace tb {

namespace {
constexpr int kSmokeTestMs = 2000;
constexpr auto kLibraryName = "library.sqlite3";

// Before the window opens it: a damaged library is set aside and replaced
// here, with the user told, instead of ending every start with an error.
bool prepareFiles(const QString& dataDir)
{
    const QString title = QStringLiteral("Tembrel");
    const QString folder = loadSettings().directory;
    // An export that died with the program left its intermediate file here.
    removeStaleExports(folder);
    const LibraryPrompts prompts{
        [&title](const QString& question) {
            return QMessageBox::question(nullptr, title, question,
                                         QMessageBox::Yes | QMessageBox::No,
                                         QMessageBox::Yes) == QMessageBox::Yes;
        },
        [&title](const QString& message) {
            QMessageBox::warning(nullptr, title, message, QMessageBox::Ok);
        },
    };
    QString error;
    if (prepareLibrary(QDir(dataDir).filePath(QString::fromLatin1(kLibraryName)), folder,
                       &mediaDurationMs, prompts, error))
        return true;
    QMessageBox::critical(nullptr, title, error);
    return false;
}

} // namespace

int launchWindow(const QString& dataDir, bool smokeTest)
{
    if (!prepareFiles(dataDir))
        return 1;
    const QString libraryPath = QDir(dataDir).filePath(QString::fromLatin1(kLibraryName));
    markLibraryOpen(libraryPath);
    // The end of the session stops a call the way closing the program does
    // once the user agreed: the window's teardown stores it. A signal that
    // comes while the window is being built is read by the event loop, which
    // then ends at once.
    TerminationWatcher termination;
    QObject::connect(&termination, &TerminationWatcher::terminationRequested, qApp,
                     &QCoreApplication::quit);

    // A library failure inside a handler is parked here and ends the loop;
    // the box is shown once the window is gone, as for a failed construction.
    QString pendingFatal;
    Window::setFatalHandler([&pendingFatal](const QString& message) {
        if (pendingFatal.isEmpty())
            pendingFatal = message.isEmpty() ? QCoreApplication::translate("tb::WindowLaunch",
                                                                           "Неизвестная ошибка")
                                             : message;
        QCoreApplication::exit(1);
    });

    int result = 0;
    try {
        std::unique_ptr<Window> window = std::make_unique<Window>(dataDir);
        window->show();
        if (smokeTest)
            QTimer::singleShot(kSmokeTestMs, qApp, &QCoreApplication::quit);
        result = QApplication::exec();
        window.reset();
    } catch (const std::exception& e) {
        pendingFatal = QString::fromUtf8(e.what());
    }
    Window::setFatalHandler({});
    // After a library failure the next start reads the whole file again.
    if (pendingFatal.isEmpty())
        markLibraryClosed(libraryPath);
    if (!pendingFatal.isEmpty()) {
        QMessageBox::critical(nullptr, QStringLiteral("Tembrel"), pendingFatal);
        return 1;
    }
    return result;
}

} // namespace tb
