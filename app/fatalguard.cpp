#include "app/fatalguard.h"

#include <QCoreApplication>

namespace tb {

namespace {

std::function<void(const QString&)>& fatalHandler()
{
    static std::function<void(const QString&)> handler;
    return handler;
}

} // namespace

void FatalGuard::setHandler(std::function<void(const QString&)> handler)
{
    fatalHandler() = std::move(handler);
}

void FatalGuard::report(const std::exception& e)
{
    const QString message = QString::fromUtf8(e.what());
    if (fatalHandler()) {
        fatalHandler()(message);
        return;
    }
    // Without a launch to report to, the failure must still end the run
    // rather than vanish inside the event dispatch.
    qCritical("%s", e.what());
    QCoreApplication::exit(1);
}

} // namespace tb
