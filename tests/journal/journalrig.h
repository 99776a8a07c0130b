#pragma once

#include "app/window.h"
#include "core/recording.h"

#include <QApplication>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

class QDialog;
class QPushButton;
class QTableView;
class QTextEdit;

namespace tb::test {

// One main window over a library of its own, with the journal's widgets found
// by their object names.
class JournalRig
{
public:
    // Prepares the data and recordings folders under the test root; rows given
    // here are in the library before the window opens (and are marked
    // interrupted by it if they were left unfinished).
    explicit JournalRig(const QString& name, const QList<Recording>& rows = {});
    ~JournalRig();

    void open();
    void close();

    // Adds rows behind the window's back, as the recorder would.
    void insert(const Recording& rec);
    void addEvent(const QString& id, const QString& kind, const QJsonObject& details);
    // Makes the table read the library again, the way typing does.
    void refresh();

    Window* window() const { return main.get(); }
    QDialog* journal() const;
    QTableView* table() const;
    int rowCount() const;
    int currentRow() const;
    QString headerText(int column) const;
    QTextEdit* details() const;
    QPushButton* named(const QString& objectName) const;
    template <typename T> T* widget(const QString& objectName) const
    {
        return main->findChild<T*>(objectName);
    }
    QStringList column(int column) const;
    int rowOf(const QString& title) const;
    void select(const QString& title);
    QString statusMessage() const;

    QString dataDir;
    QString folder;

private:
    std::unique_ptr<Window> main;
};

// A recording row with sensible defaults, started at `started` (UTC).
Recording makeRecording(const QString& title, const QString& path, const QString& format,
                        const QString& status, const QDateTime& started, qint64 durationMs = 5000);

// Writes `seconds` of a tone with ffmpeg in the container of `path`.
bool makeTone(const QString& path, double seconds, const QStringList& codec = {});

// Answers the next modal dialog of type D (input or file dialog) once it shows.
template <typename D> void whenShown(std::function<void(D*)> answer)
{
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<D*>(widget);
            if (dialog && dialog->isVisible()) {
                timer->stop();
                timer->deleteLater();
                answer(dialog);
                return;
            }
        }
    });
    timer->start();
}

// The paths that this process holds open: a player that has released a file
// no longer has it here.
bool processHoldsOpen(const QString& path);

// A test program started with this argument and a data folder is the crash
// tests' child: the application's window, recording until it is killed.
inline constexpr auto kRecordUntilKilledArgument = "--record-until-killed";
// The identity the program itself has, so the child and the test share settings.
void setProgramIdentity();
int recordUntilKilled(const QString& dataDir);

} // namespace tb::test
