#include "app/startup.h"

#include <QApplication>
#include <QByteArray>

#include <cstring>

namespace {

// The listing, help, version and remote commands open no window; without a
// display they must still work (from a console, over ssh or from a shortcut)
// instead of aborting in the platform plugin.
bool needsNoWindow(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "--list-sources" || argument == "--help" || argument == "-h" ||
            argument == "--help-all" || argument == "--version" || argument == "-v" ||
            argument == "-?" || argument == "--start" || argument == "--stop" ||
            argument == "--pause" || argument == "--resume" || argument == "--toggle" ||
            argument == "--mark")
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    tb::chooseMediaBackend();
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && needsNoWindow(argc, argv))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return tb::startApplication(QApplication::arguments());
}
