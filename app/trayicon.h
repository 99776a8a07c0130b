#pragma once

#include "core/state.h"

#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace tb {

// The recorder in the desktop's tray: an icon coloured by the recorder's state,
// a tooltip with the call's title and duration, and a menu of the actions the
// window's buttons offer. The menu exists whether or not the desktop shows a
// tray, so that its actions always follow the state; the icon is shown only
// where a tray is available.
class TrayIcon : public QObject
{
    Q_OBJECT

public:
    explicit TrayIcon(QWidget* window);

    // Whether the desktop shows the icon, so that a hidden window can be found again.
    bool isShown() const;

    void setState(State state);
    // The call in progress; an empty title while none is.
    void showCall(const QString& title, qint64 durationMs);

signals:
    void startRequested();
    void pauseRequested();
    void resumeRequested();
    void stopRequested();
    void journalRequested();
    void quitRequested();
    // A click on the icon itself.
    void windowRequested();

private:
    void updateToolTip();

    QSystemTrayIcon* icon = nullptr;
    QMenu* menu = nullptr;
    QAction* startAction = nullptr;
    QAction* pauseAction = nullptr;
    QAction* stopAction = nullptr;
    State state = State::Idle;
    QString title;
    qint64 durationMs = 0;
};

} // namespace tb
