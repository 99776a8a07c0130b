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
    // Qt 6.4's GStreamer backend buffers many seconds of a local file before
    // the first sound and then skips ahead; its FFmpeg backend plays from the
    // start at once. A backend the user names still wins. The variable is read
    // when the first media object is made, so it is set before anything else.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && needsNoWindow(argc, argv))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return tb::startApplication(QApplication::arguments());
}
