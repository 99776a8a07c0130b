#pragma once

#include "core/marker.h"
#include "core/recording.h"
#include "library/libraryerror.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QString>

namespace tb {

// The schema version stored in an open library file (0 for a new file).
int libraryVersion(const QSqlDatabase& database);

// Why an open file cannot be used as a library without changing something
// that is not ours (a newer version, tables of another program); empty
// when it can.
QString librarySchemaProblem(const QSqlDatabase& database);

// The catalogue of recordings and their event journals in one SQLite file.
// Every operation runs on the caller's thread and throws LibraryError (a
// std::runtime_error with the SQL error text) when the database refuses it.
class Library
{
public:
    explicit Library(const QString& path);
    ~Library();

    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Marks the calls a previous run left unfinished; returns how many it marked.
    int markInterrupted();
    void insert(const Recording& recording);
    void update(const Recording& recording);
    void rename(const QString& id, const QString& title);
    void remove(const QString& id);
    // Stamped now, or at `at` for an event that happened earlier.
    void event(const QString& id, const QString& kind, const QJsonObject& details,
               const QDateTime& at = QDateTime());
    QJsonArray events(const QString& id) const;
    // The call's markers in the order of their places in the file.
    QList<Marker> markers(const QString& id) const;
    void renameMarker(qint64 markerId, const QString& text);
    void removeMarker(qint64 markerId);
    // Newest start first; the title contains filter ignoring case, and with a
    // valid day the start falls on it in the recording's own time zone.
    QList<Recording> list(const QString& filter, const QDate& day) const;
    // The same rows, limit of them from offset on (a negative limit: all).
    QList<Recording> page(const QString& filter, const QDate& day, qint64 offset,
                          qint64 limit) const;
    qint64 count(const QString& filter, const QDate& day) const;

private:
    void closeConnection();

    QSqlDatabase database;
    QString connectionName;
};

} // namespace tb
