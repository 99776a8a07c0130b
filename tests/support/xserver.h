#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>

#include <sys/types.h>

namespace tb::test {

// A private X server (Xvfb) of the given screen size for one test process.
// It ends with the object, and with the test process if that dies first, so
// that no server outlives a failed or killed test. Start it before the
// application object, whose platform connects at construction.
class XServer
{
public:
    explicit XServer(QSize screenSize);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool start(QString& error);
    // ":<number>", for DISPLAY.
    QByteArray display() const { return name; }

private:
    QSize size;
    pid_t pid = -1;
    QByteArray name;
};

} // namespace tb::test
