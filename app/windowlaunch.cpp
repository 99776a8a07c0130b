#include "app/windowlaunch.h"

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

namespace tb {

namespace {
constexpr int kSmokeTestMs = 2000;
}

int launchWindow(const QString& dataDir, bool smokeTest)
{
    Q_UNUSED(dataDir);
    // Stand-in for the real main window until it is built: enough to start,
    // show something titled like the application and quit on request.
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Tembrel"));
    window.resize(640, 420);
    window.show();
    if (smokeTest)
        QTimer::singleShot(kSmokeTestMs, qApp, &QCoreApplication::quit);
    return QApplication::exec();
}

} // namespace tb
