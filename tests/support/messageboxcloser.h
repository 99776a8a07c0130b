#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

namespace tb::test {

// Watches for modal message boxes in this process, remembers what they said
// and answers them, so that a test can run code that asks the user.
class MessageBoxCloser : public QObject
{
    Q_OBJECT

public:
    struct Box
    {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
    };

    explicit MessageBoxCloser(QObject* parent = nullptr);

    // Answers given to the next boxes, in order; when none are queued the
    // box's default (or escape) button is pressed.
    void queueAnswer(QMessageBox::StandardButton button) { answers.append(button); }

    QList<Box> boxes;

private:
    void check();

    QTimer timer;
    QList<QMessageBox::StandardButton> answers;
};

} // namespace tb::test
