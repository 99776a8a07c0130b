#pragma once

#include "core/recording.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

namespace tb {

class Library;
class LibraryError;

// The writes that follow a call (its row and its events) into the library.
// A write the library refuses for now (a full disk, an unwritable folder, a
// busy file) does not end the call: it waits in order with every later one
// and is tried again each second until the library takes them. Any other
// failure is thrown as before.
class LibraryWriter : public QObject
{
    Q_OBJECT

public:
    LibraryWriter(Library& library, QObject* parent);

    void update(const Recording& row);
    void event(const QString& id, const QString& kind, const QJsonObject& details);

    // Why the library refused, in words for the user.
    static QString reason(const LibraryError& error);

    bool pending() const { return !events.isEmpty() || !rows.isEmpty(); }
    // Tries what waits once; true when nothing waits any longer.
    bool flush();
    // The program ends with writes still waiting: a finished call whose row
    // still names its .part file gets that name back, so that the next start
    // finds it interrupted and it can be recovered.
    void abandon();

signals:
    // The library stopped taking writes; `message` says why, in words.
    void unavailable(const QString& message);
    // Everything that waited is stored.
    void restored();

private:
    struct Event
    {
        QString id;
        QString kind;
        QJsonObject details;
        QDateTime at;
    };

    void queue(const Recording& row);
    void retry();
    // True when the library refused for now; rethrows anything else.
    bool refusedForNow(const std::exception_ptr& failure);

    Library& library;
    QList<Event> events;
    // The latest state of each row: only that needs storing.
    QList<Recording> rows;
    QTimer retryTimer;
};

} // namespace tb
