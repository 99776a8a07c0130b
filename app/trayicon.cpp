/*
 * Keeps a tray icon, its menu and its tooltip in step with the recorder's state, given by
 * setState, and the call in progress, given by showCall. Both store what they get and rebuild the
 * tooltip, which combines the two. Nothing is started or stopped here: entries and clicks leave as
 * signals, and the menu changes when setState is called with the new state.
 */
#include "app/trayicon.h"

#include "core/texthelpers.h"

#include <QAction>
#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

namespace tb {

namespace {

constexpr int kIconSize = 64;
constexpr int kDotSize = 28;
constexpr int kDotBorder = 3;

QString pauseText()
{
    return TrayIcon::tr("&Пауза");
}

QString resumeText()
{
    return TrayIcon::tr("&Продолжить");
}

// An invalid colour means no dot; idle and any state not named here get it.
QColor stateColour(State state)
{
    switch (state) {
    case State::Recording:
        return QColor(0xd9, 0x30, 0x25);
    case State::Paused:
    case State::Starting:
    case State::Finalizing:
        return QColor(0xe6, 0xa2, 0x17);
    case State::Failed:
        return QColor(0x80, 0x80, 0x80);
    default:
        return QColor();
    }
}

// The application's icon with a dot of the state's colour in its corner; the
// plain icon while idle.
QIcon stateIcon(State state)
{
    QPixmap pixmap = QIcon(QStringLiteral(":/app-icon.png")).pixmap(kIconSize, kIconSize);
    const QColor colour = stateColour(state);
    if (colour.isValid()) {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Qt::white, kDotBorder));
        painter.setBrush(colour);
        // The dot's box starts at 64 - 28 - 3 = 33 and ends at 61, which leaves 3 pixels to the
        // edge for the outline.
        painter.drawEllipse(kIconSize - kDotSize - kDotBorder, kIconSize - kDotSize - kDotBorder,
                            kDotSize, kDotSize);
    }
    return QIcon(pixmap);
}

} // namespace

TrayIcon::TrayIcon(QWidget* window) : QObject(window)
{
    icon = new QSystemTrayIcon(this);
    icon->setObjectName(QStringLiteral("trayIcon"));
    // Owned by the window, because setContextMenu does not take ownership of the menu.
    menu = new QMenu(window);
    menu->setObjectName(QStringLiteral("trayMenu"));

    const auto add = [this](const QString& text, const char* name) {
        QAction* action = menu->addAction(text);
        action->setObjectName(QLatin1String(name));
        return action;
    };
    startAction = add(tr("&Начать запись"), "trayStart");
    pauseAction = add(pauseText(), "trayPause");
    stopAction = add(tr("&Остановить"), "trayStop");
    menu->addSeparator();
    QAction* journalAction = add(tr("&Журнал"), "trayJournal");
    menu->addSeparator();
    QAction* quitAction = add(tr("&Выход"), "trayQuit");
    icon->setContextMenu(menu);

    connect(startAction, &QAction::triggered, this, &TrayIcon::startRequested);
    // One entry serves both ways, so the state is read at the click and decides which signal
    // leaves.
    connect(pauseAction, &QAction::triggered, this, [this] {
        if (state == State::Paused)
            emit resumeRequested();
        else
            emit pauseRequested();
    });
    connect(stopAction, &QAction::triggered, this, &TrayIcon::stopRequested);
    connect(journalAction, &QAction::triggered, this, &TrayIcon::journalRequested);
    connect(quitAction, &QAction::triggered, this, &TrayIcon::quitRequested);
    // Other reasons, such as the click that opens the menu, do not ask for the window.
    connect(icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    emit windowRequested();
            });

    // Gives the icon its picture, entries and tooltip before it is first shown.
    setState(State::Idle);
    if (QSystemTrayIcon::isSystemTrayAvailable())
        icon->show();
}

bool TrayIcon::isShown() const
{
    // The icon can count as visible after show() although the tray itself has gone, so both are
    // asked.
    return icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::setState(State next)
{
    state = next;
    // A failed recorder can start again, so it counts as idle. Starting and Finalizing belong to
    // neither group, and all three entries are disabled then.
    const bool idle = next == State::Idle || next == State::Failed;
    const bool running = next == State::Recording || next == State::Paused;
    startAction->setEnabled(idle);
    pauseAction->setEnabled(running);
    stopAction->setEnabled(running);
    pauseAction->setText(next == State::Paused ? resumeText() : pauseText());
    icon->setIcon(stateIcon(next));
    updateToolTip();
}

void TrayIcon::showCall(const QString& callTitle, qint64 callDurationMs)
{
    title = callTitle;
    durationMs = callDurationMs;
    updateToolTip();
}

void TrayIcon::updateToolTip()
{
    QString text = QStringLiteral("Tembrel");
    if (!title.isEmpty()) {
        // A paused call named "Sync" reads "Tembrel — Sync — ", its duration and the pause mark.
        text += QStringLiteral(" — ") + title + QStringLiteral(" — ") + formatDuration(durationMs);
        if (state == State::Paused)
            text += tr(" (пауза)");
    } else {
        text += tr(" — готов к записи");
    }
    icon->setToolTip(text);
}

} // namespace tb
