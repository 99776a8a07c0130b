/*
 * Feeds the call list from the library in pages and turns recordings into cell text. setFilter()
 * and reload() replace the rows, while fetchMore(), called by the view or by rowOf(), appends
 * further pages with the number of rows held as the offset. The complete flag, set by a short
 * page, tells them when to stop. The free functions word times and statuses, so other code can
 * show them in the same way.
 */
#include "app/journalmodel.h"

#include "core/texthelpers.h"
#include "library/library.h"

#include <exception>

namespace tb {

namespace {

// The trailing t adds the zone's abbreviation, since rows may come from different zones.
constexpr auto kTimeFormat = "dd.MM.yyyy HH:mm:ss t";

} // namespace

QTimeZone zoneOrSystem(const QString& zoneId)
{
    // An empty or unknown id gives an invalid zone, which falls back to the system's.
    const QTimeZone zone(zoneId.toUtf8());
    return zone.isValid() ? zone : QTimeZone::systemTimeZone();
}

QString journalTimeText(const QDateTime& time, const QTimeZone& zone)
{
    if (!time.isValid())
        return QStringLiteral("—");
    return time.toTimeZone(zone).toString(QLatin1String(kTimeFormat));
}

QString journalStatusText(RecordingStatus status)
{
    switch (status) {
    case RecordingStatus::Ready:
        return JournalModel::tr("Готово");
    case RecordingStatus::Recording:
        return JournalModel::tr("Запись");
    case RecordingStatus::Paused:
        return JournalModel::tr("Пауза");
    case RecordingStatus::Interrupted:
        return JournalModel::tr("Нуждается в восстановлении");
    case RecordingStatus::Failed:
        return JournalModel::tr("Ошибка");
    case RecordingStatus::Starting:
        break;
    }
    return JournalModel::tr("Подготовка");
}

QString journalStatusText(const Recording& rec)
{
    // Only a finished call changes its wording; a failed or interrupted one keeps its own status
    // even when marked silent.
    if (rec.status == RecordingStatus::Ready && isSilentRecording(rec))
        return JournalModel::tr("Готово — звук не записан");
    return journalStatusText(rec.status);
}

bool isSilentRecording(const Recording& rec)
{
    return rec.details.value(QStringLiteral("silent")).toBool();
}

JournalModel::JournalModel(const Library& store, QObject* parent)
    : QAbstractTableModel(parent), library(store)
{}

void JournalModel::setFilter(const QString& filterText, const QDate& filterDay)
{
    // Read before the reset: a library failure leaves the model as it was.
    QList<Recording> first = library.page(filterText, filterDay, 0, kPageRows);
    beginResetModel();
    text = filterText;
    day = filterDay;
    // A page shorter than asked for is the last one. With exactly 200 matches the first page is
    // full, so complete stays false until the next read comes back empty.
    complete = first.size() < kPageRows;
    rows = std::move(first);
    endResetModel();
}

void JournalModel::reload()
{
    // With 450 rows loaded it asks for 450, with none for 200, and a shorter answer again means
    // the end.
    const qsizetype wanted = std::max<qsizetype>(rows.size(), kPageRows);
    QList<Recording> again = library.page(text, day, 0, wanted);
    beginResetModel();
    complete = again.size() < wanted;
    rows = std::move(again);
    endResetModel();
}

// The pointer leads into rows and is valid only until the list is reset or grows, so a caller must
// copy what it needs beyond that.
const Recording* JournalModel::recording(int row) const
{
    return row >= 0 && row < rows.size() ? &rows.at(row) : nullptr;
}

int JournalModel::rowOf(const QString& id)
{
    if (id.isEmpty())
        return -1;
    for (qsizetype from = 0;;) {
        for (qsizetype row = from; row < rows.size(); ++row) {
            if (rows.at(row).id == id)
                return int(row);
        }
        if (complete)
            return -1;
        // Only newly read rows are searched in the next round. The loop ends because fetchMore()
        // either adds rows or sets complete, also when the library fails.
        from = rows.size();
        fetchMore(QModelIndex());
    }
}

int JournalModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(rows.size());
}

int JournalModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant JournalModel::data(const QModelIndex& index, int role) const
{
    const Recording* rec = recording(index.row());
    if (!rec || role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case Title:
        return rec->title;
    case Started:
        return journalTimeText(rec->started, zone(rec->timezone));
    case Ended:
        return journalTimeText(rec->ended, zone(rec->timezone));
    case Duration:
        return formatDuration(rec->durationMs);
    case Format:
        return rec->format.toUpper();
    case Status:
        return journalStatusText(*rec);
    default:
        return {};
    }
}

QVariant JournalModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case Title:
        return tr("Название");
    case Started:
        return tr("Начало созвона");
    case Ended:
        return tr("Окончание");
    case Duration:
        return tr("Длительность");
    case Format:
        return tr("Формат");
    case Status:
        return tr("Состояние");
    default:
        return {};
    }
}

bool JournalModel::canFetchMore(const QModelIndex& parent) const
{
    return !parent.isValid() && !complete;
}

void JournalModel::fetchMore(const QModelIndex& parent)
{
    if (parent.isValid() || complete)
        return;
    // The view calls this from inside Qt, where an exception must not escape. The failure goes out
    // as a signal, and the empty page then sets complete, so the view does not keep asking.
    const QList<Recording> page = [this] {
        try {
            return library.page(text, day, rows.size(), kPageRows);
        } catch (const std::exception& e) {
            emit failed(QString::fromUtf8(e.what()));
            return QList<Recording>();
        }
    }();
    if (page.size() < kPageRows)
        complete = true;
    if (page.isEmpty())
        return;
    // Qt wants the first and last new row, both included: 50 rows after 200 are 200 to 249.
    beginInsertRows(QModelIndex(), int(rows.size()), int(rows.size() + page.size() - 1));
    rows += page;
    endInsertRows();
}

const QTimeZone& JournalModel::zone(const QString& id) const
{
    // Building a zone from its id costs far more than a conversion, and a
    // library holds recordings of only a few zones.
    auto found = zones.constFind(id);
    // The insert may move the table's entries, so the returned reference is for immediate use, not
    // to be kept across another call.
    if (found == zones.constEnd())
        found = zones.insert(id, zoneOrSystem(id));
    return found.value();
}

} // namespace tb
