/*
 * Answers message boxes without a user: a repeating timer, which also fires inside a box's own
 * event loop, looks for visible ones, records what they show and presses a button.
 */
#include "tests/support/messageboxcloser.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>

namespace tb::test {

namespace {
constexpr int kCheckIntervalMs = 20;
}

MessageBoxCloser::MessageBoxCloser(QObject* parent) : QObject(parent)
{
    timer.setInterval(kCheckIntervalMs);
    connect(&timer, &QTimer::timeout, this, &MessageBoxCloser::check);
    timer.start();
}

void MessageBoxCloser::check()
{
    const QWidgetList widgets = QApplication::topLevelWidgets();
    for (QWidget* widget : widgets) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible() || box->property("tbAnswered").toBool())
            continue;
        // Set before the queued click, so that a later tick does not record the box twice or spend
        // another answer on it.
        box->setProperty("tbAnswered", true);
        boxes.append(Box{box->windowTitle(), box->text(), box->icon()});
        QAbstractButton* button = nullptr;
        // An answer is used up even if the box lacks that button; the fallbacks below then choose.
        if (!answers.isEmpty())
            button = box->button(answers.takeFirst());
        if (!button)
            button = box->defaultButton();
        if (!button)
            button = box->escapeButton();
        if (!button && !box->buttons().isEmpty())
            button = box->buttons().constFirst();
        // Queued, so the box closes after this loop over the widgets has ended.
        if (button)
            QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
        else
            QMetaObject::invokeMethod(box, &QDialog::reject, Qt::QueuedConnection);
    }
}

} // namespace tb::test
