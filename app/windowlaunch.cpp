#include "app/windowlaunch.h"

#include "app/window.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <exception>
#include <memory>

namespace tb {

namespace {
constexpr int kSmokeTestMs = 2000;
}

int launchWindow(const QString& dataDir, bool smokeTest)
{
    // A library failure inside a handler is parked here and ends the loop;
    // the box is shown once the window is gone, as for a failed construction.
    QString pendingFatal;
    Window::setFatalHandler([&pendingFatal](const QString& message) {
        if (pendingFatal.isEmpty())
            pendingFatal = message.isEmpty() ? QStringLiteral("Неизвестная ошибка") : message;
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
    if (!pendingFatal.isEmpty()) {
        QMessageBox::critical(nullptr, QStringLiteral("Tembrel"), pendingFatal);
        return 1;
    }
    return result;
}

} // namespace tb
