/*
 * Maps Qt's microphone permission onto the class's own three states and turns the platform's
 * answer into a yes or no for the caller. Both methods pick their branch at compile time, by the
 * Qt version.
 */
#include "app/microphonepermission.h"

#include <QCoreApplication>
#include <QTimer>
#include <QtGlobal>

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
#include <QPermissions>
#endif

namespace tb {

MicrophonePermission::Status MicrophonePermission::status()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    switch (qApp->checkPermission(QMicrophonePermission{})) {
    case Qt::PermissionStatus::Undetermined:
        return Status::Undetermined;
    case Qt::PermissionStatus::Denied:
        return Status::Denied;
    case Qt::PermissionStatus::Granted:
        return Status::Granted;
    }
    // Reached only if Qt returns a value outside the three cases; it then counts as not granted.
    return Status::Denied;
#else
    return Status::Granted;
#endif
}

void MicrophonePermission::request(QObject* context, std::function<void(bool granted)> answer)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    qApp->requestPermission(QMicrophonePermission{}, context,
                            [answer](const QPermission& permission) {
                                answer(permission.status() == Qt::PermissionStatus::Granted);
                            });
#else
    // Posted through the event loop, so answer runs after request() has returned, and not at all
    // if context is destroyed first.
    QTimer::singleShot(0, context, [answer] { answer(true); });
#endif
}

} // namespace tb
