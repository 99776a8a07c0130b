/*
 * Builds the recordings dialog and keeps its table in step with the library. Each edit of the
 * search text queries the library again and rewrites the rows from the result. Table row and list
 * index are the same number, which is how a selected row is turned back into a recording, so
 * sorting the table alone would break the lookup.
 */
#include "app/window.h"

#include "core/texthelpers.h"
#include "library/library.h"
#include "widgets/waveformtimeline.h"

#include <QDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace tb {

void Window::buildJournal()
{
    journal = new QDialog(this);
    journal->setWindowTitle(QStringLiteral("Журнал записей"));
    auto* layout = new QVBoxLayout(journal);
    searchEdit = new QLineEdit(journal);
    table = new QTableWidget(0, 4, journal);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->horizontalHeader()->setStretchLastSection(true);
    exportProgress = new QProgressBar(journal);
    playButton = new QPushButton(journal);
    waveform = new WaveformTimeline(journal);
    layout->addWidget(searchEdit);
    layout->addWidget(table);
    layout->addWidget(waveform);
    layout->addWidget(playButton);
    layout->addWidget(exportProgress);
    connect(searchEdit, &QLineEdit::textChanged, this, guarded([this] { refreshLibrary(); }));
}

void Window::refreshLibrary()
{
    recordings = library->list(searchEdit->text(), QDate());
    // Shrinking the count deletes the surplus rows with their items; in rows that stay, setItem
    // deletes the item it replaces, so repeated searches do not pile up items.
    table->setRowCount(int(recordings.size()));
    for (int row = 0; row < recordings.size(); ++row) {
        const Recording& recording = recordings.at(row);
        table->setItem(row, 0, new QTableWidgetItem(recording.title));
        table->setItem(row, 1, new QTableWidgetItem(recording.started.toLocalTime().toString(
                                   QStringLiteral("dd.MM.yyyy HH:mm"))));
        table->setItem(row, 2, new QTableWidgetItem(formatDuration(recording.durationMs)));
        table->setItem(row, 3, new QTableWidgetItem(recording.status));
    }
    selectionChanged();
}

int Window::selectedRow() const
{
    // Whole rows are selected, one at a time, so the first selected item is enough to tell the
    // row.
    const QList<QTableWidgetItem*> items = table->selectedItems();
    return items.isEmpty() ? -1 : items.constFirst()->row();
}

Recording Window::selected() const
{
    const int row = selectedRow();
    // With three recordings, row 2 gives the last one, while -1 for no selection gives a default
    // Recording.
    return row >= 0 && row < recordings.size() ? recordings.at(row) : Recording();
}

void Window::selectionChanged() {}
void Window::recoverSelected() {}
void Window::exportSelected() {}
void Window::renameSelected() {}
void Window::deleteSelected() {}
void Window::exportFinished(bool, const QString&) {}
void Window::playSelected() {}
void Window::updatePlaybackControls() {}
void Window::seekPlayback(qint64) {}

} // namespace tb
