#pragma once

#include "core/recording.h"

#include <QAbstractTableModel>
#include <QDate>
#include <QHash>
#include <QList>
#include <QString>
#include <QTimeZone>

namespace tb {

class Library;

// The journal's rows, read from the library a page at a time as the view
// scrolls, so that a library of any size opens at once. Cells are formatted
// only when the view asks for them.
class JournalModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { Title, Started, Ended, Duration, Format, Status, ColumnCount };
    static constexpr int kPageRows = 200;

    explicit JournalModel(const Library& library, QObject* parent = nullptr);

    // Lists the newest page of the calls that match.
    void setFilter(const QString& text, const QDate& day);
    // Reads the same calls again, at least as many as were loaded, so that a
    // scrolled view keeps its place.
    void reload();
    const Recording* recording(int row) const;
    // The row of the call with this id, reading further pages while it may
    // still come; -1 when it is not listed.
    int rowOf(const QString& id);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

signals:
    // A library failure while the view pulled rows, where it cannot be thrown.
    void failed(const QString& message);

private:
    const QTimeZone& zone(const QString& id) const;

    const Library& library;
    QString text;
    QDate day;
    QList<Recording> rows;
    bool complete = true;
    mutable QHash<QString, QTimeZone> zones;
};

// How the journal writes times and states.
QString journalTimeText(const QDateTime& time, const QTimeZone& zone);
QString journalStatusText(RecordingStatus status);
// A completed call that received no sound at all reads apart from a recorded
// one.
QString journalStatusText(const Recording& rec);
bool isSilentRecording(const Recording& rec);
QTimeZone zoneOrSystem(const QString& zoneId);

} // namespace tb
