/*
 * Shows the recorded calls with search, playback, markers and details, and carries out the actions
 * on the selected one. Filter changes go to refresh(), which reloads the model and restores the
 * selection; selectionChanged() then brings the buttons, player, marker list and details in line,
 * and is also called directly after actions that change a call or start a job. Exports and
 * recoveries share one ExportJob: exportSelected() or recoverSelected() starts it and
 * exportFinished() completes it, which for a recovery may mean a second run for the separate
 * sides.
 */
#include "app/journalwindow.h"

#include "app/activecall.h"
#include "app/fatalguard.h"
#include "app/journalmodel.h"
#include "app/playbackpanel.h"
#include "core/audioformat.h"
#include "core/callfiles.h"
#include "core/marker.h"
#include "core/texthelpers.h"
#include "library/library.h"
#include "media/peaksfile.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QTableView>
#include <QTextEdit>
#include <QTimeZone>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace tb {

namespace {

constexpr int kJournalWidth = 1140;
constexpr int kJournalHeight = 720;
constexpr int kJournalMinimumWidth = 840;
constexpr int kJournalMinimumHeight = 580;
constexpr double kJournalScreenShare = 0.9;
constexpr int kDetailsShare = 5;
constexpr int kMarginHorizontal = 22;
constexpr int kMarginVertical = 18;
constexpr int kSpacing = 14;
constexpr int kDetailsMaximumHeight = 180;
constexpr int kExportMessageMs = 10000;
constexpr int kFullProgress = 100;
constexpr int kMeasuredRows = 50;

constexpr auto kSuggestedTimeFormat = "yyyy-MM-dd_HH-mm";
// Events fall within their call, whose start shows the day.
constexpr auto kEventTimeFormat = "HH:mm:ss";
// exportSelected() tells the format by how the chosen filter begins, so the words MP3 and WAV must
// stay first; anything else is taken as Opus.
constexpr auto kOpusFilter = "Opus (*.opus)";
constexpr auto kMp3Filter = "MP3 (*.mp3)";
constexpr auto kWavFilter = "WAV (*.wav)";
constexpr int kMarkersMaximumHeight = 96;

// The sides' file of a call, where it is on the disk.
QString existingTracksFile(const Recording& rec)
{
    // An empty result covers both a path with no sides' name and a file that is not there, so
    // callers need one test.
    const QString path = tracksPathFor(rec.path);
    return !path.isEmpty() && QFileInfo::exists(path) ? path : QString();
}

// The export dialog's entries for the two sides, in the order of the mix's.
QString tracksFilter(const char* mixFilter)
{
    // Called with an empty string it yields just the common prefix, which exportSelected() uses to
    // recognise and strip these entries.
    return JournalWindow::tr("Обе стороны раздельно (стерео)") + QStringLiteral(" — ") +
           QLatin1String(mixFilter);
}

QString markerLine(const Marker& marker)
{
    const QString at = formatDuration(marker.positionMs);
    return marker.text.isEmpty() ? at : at + QStringLiteral(" — ") + marker.text;
}

QString timeText(const QDateTime& time, const QString& zoneId)
{
    return journalTimeText(time, zoneOrSystem(zoneId));
}

// One event of a call as a line a user reads; the library keeps the event's
// JSON as it was written.
QString eventText(const QString& kind, const QJsonObject& details)
{
    // Going through QVariant turns numbers into text as well, and a missing key gives an empty
    // string.
    const auto text = [&details](const char* key) {
        return details.value(QLatin1String(key)).toVariant().toString();
    };
    const QString fallback = details.value(QStringLiteral("fallback")).toBool()
                                 ? JournalWindow::tr(" (резерв)")
                                 : QString();
    // Two shapes share the kind "source", told apart by their keys; one with neither key falls
    // through to the raw text at the end.
    if (kind == QLatin1String("source") && details.contains(QStringLiteral("microphone")))
        return JournalWindow::tr("Микрофон: ") + text("microphone") + fallback;
    if (kind == QLatin1String("source") && details.contains(QStringLiteral("to"))) {
        const QString from = text("from");
        return JournalWindow::tr("Источник: ") +
               (from.isEmpty() ? QString() : from + QStringLiteral(" → ")) + text("to") + fallback;
    }
    if (kind == QLatin1String("pause"))
        return JournalWindow::tr("Пауза");
    if (kind == QLatin1String("resume"))
        return JournalWindow::tr("Продолжение записи");
    if (kind == QLatin1String("error")) {
        const QString message = text("message");
        return message.isEmpty() ? JournalWindow::tr("Ошибка")
                                 : JournalWindow::tr("Ошибка: ") + message;
    }
    if (kind == QLatin1String(kMarkerEvent)) {
        Marker marker;
        marker.positionMs =
            details.value(QLatin1String(kMarkerPositionKey)).toVariant().toLongLong();
        marker.text = text(kMarkerTextKey);
        return JournalWindow::tr("Отметка ") + markerLine(marker);
    }
    if (kind == QLatin1String("recovered"))
        return JournalWindow::tr("Восстановлена из файла ") + text("partial");
    if (kind == QLatin1String("auto")) {
        const bool stop = text("action") == QLatin1String("stop");
        return (stop ? JournalWindow::tr("Остановлена автоматически: ")
                     : JournalWindow::tr("Начата автоматически: ")) +
               text("reason");
    }
    if (kind == QLatin1String("hook")) {
        const int status = details.value(QStringLiteral("status")).toInt();
        const QString errors = text("stderr");
        QString line =
            status == 0
                ? JournalWindow::tr("Команда после записи выполнена")
                : JournalWindow::tr("Команда после записи завершилась с кодом %1").arg(status);
        // Only the last line of the error output goes into this one-line entry: from "a" and "b"
        // on two lines the user sees "b". AfterCallCommand strips empty lines from the end before
        // storing, so the last one is not empty.
        if (!errors.isEmpty())
            line += QStringLiteral(": ") + errors.section(QLatin1Char('\n'), -1);
        return line;
    }
    // A kind this version does not know: as stored.
    if (details.isEmpty())
        return kind;
    return kind + QStringLiteral(" · ") +
           QString::fromUtf8(QJsonDocument(details).toJson(QJsonDocument::Compact));
}

QString detailsText(const Recording& rec, const QJsonArray& events)
{
    QString text =
        JournalWindow::tr("Начало: %1   Окончание: %2\nФайл: %3")
            .arg(timeText(rec.started, rec.timezone), timeText(rec.ended, rec.timezone), rec.path);
    // Three cases: the file is there and its path is shown, the call claims sides but the file is
    // gone, or no sides are claimed and nothing is said.
    if (const QString tracks = existingTracksFile(rec); !tracks.isEmpty())
        text += JournalWindow::tr("\nСтороны раздельно: ") + tracks;
    else if (rec.details.value(QStringLiteral("tracks")).toBool())
        text += JournalWindow::tr("\nСтороны раздельно: файл не найден");
    text += JournalWindow::tr("\nКомпрессор: ");
    // A missing key counts as off here, unlike the two switches below, which are left out when the
    // call does not mention them.
    text += rec.details.value(QStringLiteral("compression")).toBool()
                ? JournalWindow::tr("включён")
                : JournalWindow::tr("выключен");
    // Calls recorded before these switches existed say nothing of them.
    if (rec.details.contains(QStringLiteral("echoCancellation"))) {
        text += JournalWindow::tr("\nПодавление эха динамиков: ");
        text += rec.details.value(QStringLiteral("echoCancellation")).toBool()
                    ? JournalWindow::tr("включено")
                    : JournalWindow::tr("выключено");
    }
    if (rec.details.contains(QStringLiteral("noiseSuppression"))) {
        text += JournalWindow::tr("\nПодавление шума: ");
        text += rec.details.value(QStringLiteral("noiseSuppression")).toBool()
                    ? JournalWindow::tr("включено")
                    : JournalWindow::tr("выключено");
    }
    if (isSilentRecording(rec))
        text += JournalWindow::tr("\nЗвук не записан: за весь созвон не поступило звука ни от "
                                  "микрофона, ни от собеседника");
    if (rec.details.contains(QStringLiteral("error")))
        text += JournalWindow::tr("\nОшибка: ") +
                rec.details.value(QStringLiteral("error")).toVariant().toString();
    for (const QJsonValue& value : events) {
        const QJsonObject event = value.toObject();
        // Event times are shown in the call's zone, like its start, so the two can be compared; a
        // time that cannot be parsed becomes a dash and the event is still listed.
        const QDateTime at =
            QDateTime::fromString(event.value(QStringLiteral("at")).toString(), Qt::ISODateWithMs);
        const QString time = at.isValid() ? at.toTimeZone(zoneOrSystem(rec.timezone))
                                                .toString(QLatin1String(kEventTimeFormat))
                                          : QStringLiteral("—");
        text += QLatin1Char('\n') + time + QStringLiteral(" · ") +
                eventText(event.value(QStringLiteral("kind")).toString(),
                          event.value(QStringLiteral("details")).toObject());
    }
    return text;
}

QUrl fileUrl(const QString& path)
{
    return QUrl::fromLocalFile(path);
}

} // namespace

// parent must not be null: the window takes its icon and its screen from it.
JournalWindow::JournalWindow(Library& store, const ActiveCall& activeRecorder, QWidget* parent)
    : QDialog(parent, Qt::Window), library(store), recorder(activeRecorder)
{
    setObjectName(QStringLiteral("journalWindow"));
    setWindowTitle(tr("Журнал созвонов — Tembrel"));
    setWindowIcon(parent->windowIcon());
    // Small screens and large scale factors both shrink the room: the journal
    // takes at most most of what the screen offers, never more.
    const QSize room = parent->screen()->availableSize() * kJournalScreenShare;
    // On a screen area of 1024 by 600 the share is 922 by 540, so the window opens at that size
    // and the minimum height drops from 580 to 540. Without the second bound the minimum would
    // force the window back above the share.
    resize(QSize(kJournalWidth, kJournalHeight).boundedTo(room));
    setMinimumSize(QSize(kJournalMinimumWidth, kJournalMinimumHeight).boundedTo(room));
    // The journal may be the last window left open; closing it must not end a recording.
    setAttribute(Qt::WA_QuitOnClose, false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kMarginHorizontal, kMarginVertical, kMarginHorizontal,
                               kMarginVertical);
    layout->setSpacing(kSpacing);

    auto* header = new QHBoxLayout;
    auto* heading = new QLabel(tr("Библиотека созвонов"), this);
    heading->setStyleSheet(QStringLiteral("font-size:18px;font-weight:600"));
    searchEdit = new QLineEdit(this);
    searchEdit->setObjectName(QStringLiteral("search"));
    searchEdit->setPlaceholderText(tr("Поиск по названию"));
    searchEdit->setClearButtonEnabled(true);
    dateCheck = new QCheckBox(tr("&Дата"), this);
    dateCheck->setObjectName(QStringLiteral("dateFilter"));
    dateEdit = new QDateEdit(QDate::currentDate(), this);
    dateEdit->setObjectName(QStringLiteral("date"));
    dateEdit->setCalendarPopup(true);
    dateEdit->setEnabled(false);
    header->addWidget(heading);
    header->addStretch();
    header->addWidget(searchEdit);
    header->addWidget(dateCheck);
    header->addWidget(dateEdit);
    layout->addLayout(header);

    model = new JournalModel(library, this);
    table = new QTableView(this);
    table->setObjectName(QStringLiteral("recordings"));
    table->setModel(model);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < JournalModel::ColumnCount; ++column)
        table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    // Columns fit the rows on screen, not every row read so far: a long
    // library must not be measured (and formatted) just to open the journal.
    table->horizontalHeader()->setResizeContentsPrecision(kMeasuredRows);
    table->setAlternatingRowColors(true);
    layout->addWidget(table, 1);

    buildActions(layout);
    // Needed by buildMarkers(), which connects to the panel's markerClicked, so it must be created
    // first.
    playback = new PlaybackPanel(this);
    layout->addWidget(playback);
    buildMarkers(layout);
    buildExportProgress(layout);

    detailsView = new QTextEdit(this);
    detailsView->setObjectName(QStringLiteral("details"));
    detailsView->setReadOnly(true);
    // On a short screen the table keeps most of the room.
    detailsView->setMaximumHeight(std::min(kDetailsMaximumHeight, height() / kDetailsShare));
    detailsView->setPlaceholderText(
        tr("Выберите созвон для просмотра времени, файла и переключений источников"));
    layout->addWidget(detailsView);

    // Connected only now, since selectionChanged() touches the buttons, player, marker list and
    // details view, which must exist by then.
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            guarded([this] { selectionChanged(); }));
    connect(table, &QTableView::doubleClicked, playback, [this] { playback->play(); });
    // The model reports failed page reads by signal rather than by exception, so they are handed
    // to the same end as a guarded handler's.
    connect(model, &JournalModel::failed, this, [](const QString& message) {
        FatalGuard::report(std::runtime_error(message.toStdString()));
    });
    connect(searchEdit, &QLineEdit::textChanged, this, guarded([this] { refresh(); }));
    connect(dateEdit, &QDateEdit::dateChanged, this, guarded([this] { refresh(); }));
    connect(dateCheck, &QCheckBox::toggled, this, guarded([this](bool checked) {
                dateEdit->setEnabled(checked);
                refresh();
            }));
    // Without this, sound could go on after the window is closed.
    connect(this, &QDialog::finished, playback, &PlaybackPanel::pause);
    connect(playback, &PlaybackPanel::statusMessage, this, &JournalWindow::statusMessage);

    connect(&exportJob, &ExportJob::progress, exportProgress, &QProgressBar::setValue);
    connect(&exportJob, &ExportJob::finished, this,
            guarded([this](bool success, const QString& message) {
                exportFinished(success, message);
            }));
}

void JournalWindow::buildActions(QVBoxLayout* layout)
{
    auto* actions = new QHBoxLayout;
    exportButton = new QPushButton(tr("&Экспорт аудио…"), this);
    exportButton->setObjectName(QStringLiteral("export"));
    recoverButton = new QPushButton(tr("&Восстановить"), this);
    recoverButton->setObjectName(QStringLiteral("recover"));
    renameButton = new QPushButton(tr("Пере&именовать"), this);
    renameButton->setObjectName(QStringLiteral("rename"));
    openFolderButton = new QPushButton(tr("&Открыть папку"), this);
    openFolderButton->setObjectName(QStringLiteral("openFolder"));
    deleteButton = new QPushButton(tr("&Удалить"), this);
    deleteButton->setObjectName(QStringLiteral("delete"));
    // Disabled until selectionChanged() finds a call that the action can work on.
    for (QPushButton* button :
         {exportButton, recoverButton, renameButton, openFolderButton, deleteButton}) {
        button->setEnabled(false);
        actions->addWidget(button);
    }
    actions->addStretch();
    layout->addLayout(actions);

    connect(exportButton, &QPushButton::clicked, this, guarded([this] { exportSelected(); }));
    connect(recoverButton, &QPushButton::clicked, this, guarded([this] { recoverSelected(); }));
    connect(renameButton, &QPushButton::clicked, this, guarded([this] { renameSelected(); }));
    connect(openFolderButton, &QPushButton::clicked, this, [this] { openSelectedFolder(); });
    connect(deleteButton, &QPushButton::clicked, this, guarded([this] { deleteSelected(); }));
    // The search field keeps Delete for its text.
    auto* deleteKey = new QShortcut(QKeySequence::Delete, this);
    connect(deleteKey, &QShortcut::activated, this, guarded([this] { deleteSelected(); }));
}

void JournalWindow::buildMarkers(QVBoxLayout* layout)
{
    // Shown only for a call that has markers: a short screen keeps its room
    // for the list of calls and the player otherwise.
    markersPanel = new QWidget(this);
    markersPanel->setObjectName(QStringLiteral("markersPanel"));
    auto* row = new QHBoxLayout(markersPanel);
    row->setContentsMargins(QMargins());
    markerList = new QListWidget(markersPanel);
    markerList->setObjectName(QStringLiteral("markers"));
    markerList->setMaximumHeight(kMarkersMaximumHeight);
    markerList->setToolTip(tr("Отметки созвона; щелчок — перейти к отметке"));
    auto* buttons = new QVBoxLayout;
    renameMarkerButton = new QPushButton(tr("&Назвать отметку…"), markersPanel);
    renameMarkerButton->setObjectName(QStringLiteral("renameMarker"));
    deleteMarkerButton = new QPushButton(tr("Убрать отме&тку"), markersPanel);
    deleteMarkerButton->setObjectName(QStringLiteral("deleteMarker"));
    buttons->addWidget(renameMarkerButton);
    buttons->addWidget(deleteMarkerButton);
    buttons->addStretch();
    row->addWidget(markerList, 1);
    row->addLayout(buttons);
    layout->addWidget(markersPanel);
    markersPanel->hide();

    // The two buttons need a chosen marker. The same check is repeated where the list's signals
    // are blocked and this handler does not run.
    const auto updateButtons = [this] {
        const bool chosen = selectedMarker() != nullptr;
        renameMarkerButton->setEnabled(chosen);
        deleteMarkerButton->setEnabled(chosen);
    };
    connect(markerList, &QListWidget::currentRowChanged, this, updateButtons);
    // A click seeks, while moving through the list by keyboard only changes the current row and
    // leaves playback where it is.
    connect(markerList, &QListWidget::itemClicked, this, [this] {
        if (const Marker* marker = selectedMarker())
            playback->seekTo(marker->positionMs);
    });
    connect(markerList, &QListWidget::itemDoubleClicked, this,
            guarded([this] { renameSelectedMarker(); }));
    connect(playback, &PlaybackPanel::markerClicked, this, [this](int index) {
        // The panel got the marker positions in list order, so its index serves as the row. With
        // the list's signals blocked, the buttons have to be updated by hand.
        const QSignalBlocker blocker(markerList);
        markerList->setCurrentRow(index);
        const bool chosen = selectedMarker() != nullptr;
        renameMarkerButton->setEnabled(chosen);
        deleteMarkerButton->setEnabled(chosen);
    });
    connect(renameMarkerButton, &QPushButton::clicked, this,
            guarded([this] { renameSelectedMarker(); }));
    connect(deleteMarkerButton, &QPushButton::clicked, this,
            guarded([this] { deleteSelectedMarker(); }));
    updateButtons();
}

void JournalWindow::showMarkers(const Recording* rec)
{
    // Row and id are read before markers is replaced, because selectedMarker() looks the row up in
    // that list. An id of 0 means nothing was chosen.
    const int previousRow = markerList->currentRow();
    const qint64 previousId = selectedMarker() ? selectedMarker()->id : 0;
    markers = rec ? library.markers(rec->id) : QList<Marker>();
    QList<qint64> positions;
    {
        // The list is emptied and refilled while markers already holds the new call's entries, so
        // row changes in between are kept from the handlers; the buttons are updated at the end.
        const QSignalBlocker blocker(markerList);
        markerList->clear();
        int row = -1;
        for (qsizetype i = 0; i < markers.size(); ++i) {
            markerList->addItem(markerLine(markers.at(i)));
            positions << markers.at(i).positionMs;
            if (markers.at(i).id == previousId)
                row = int(i);
        }
        // When the chosen marker is gone, the one now in its row takes over: after removing row 1
        // of rows 0 to 2, the former row 2 is chosen. Removing the last one leaves no choice, as
        // its row lies past the end.
        if (row < 0 && previousId != 0 && previousRow < markerList->count())
            row = previousRow;
        markerList->setCurrentRow(row);
    }
    // Also called with no call or no markers, so that the marks of the call shown before are
    // replaced in the player.
    playback->setMarkers(positions, rec ? rec->durationMs : 0);
    markersPanel->setVisible(!markers.isEmpty());
    const bool chosen = selectedMarker() != nullptr;
    renameMarkerButton->setEnabled(chosen);
    deleteMarkerButton->setEnabled(chosen);
}

const Marker* JournalWindow::selectedMarker() const
{
    // currentRow() is -1 with nothing chosen, and the pointer is good only until showMarkers()
    // replaces the list.
    const int row = markerList->currentRow();
    return row >= 0 && row < markers.size() ? &markers.at(row) : nullptr;
}

void JournalWindow::renameSelectedMarker()
{
    const Marker* chosen = selectedMarker();
    if (!chosen)
        return;
    // The dialog runs an event loop in which the list may be read again.
    const Marker target = *chosen;
    bool accepted = false;
    const QString answer =
        QInputDialog::getText(this, tr("Отметка %1").arg(formatDuration(target.positionMs)),
                              tr("Текст отметки"), QLineEdit::Normal, target.text, &accepted)
            .trimmed();
    // Only a cancelled dialog stops here: an empty answer is passed on as a marker without text,
    // which markerLine() shows by its time alone.
    if (!accepted)
        return;
    library.renameMarker(target.id, answer);
    selectionChanged();
}

void JournalWindow::deleteSelectedMarker()
{
    const Marker* chosen = selectedMarker();
    if (!chosen)
        return;
    // After this the pointer must not be used again: selectionChanged() reloads the list it leads
    // into.
    library.removeMarker(chosen->id);
    selectionChanged();
}

void JournalWindow::buildExportProgress(QVBoxLayout* layout)
{
    // The bar with its cancel button and the result label share this row; showExportProgress()
    // hides the label when the bar appears.
    auto* exportRow = new QHBoxLayout;
    exportProgress = new QProgressBar(this);
    exportProgress->setObjectName(QStringLiteral("exportProgress"));
    exportProgress->setRange(0, kFullProgress);
    exportProgress->setValue(0);
    cancelExportButton = new QPushButton(tr("От&менить экспорт"), this);
    cancelExportButton->setObjectName(QStringLiteral("cancelExport"));
    exportResult = new QLabel(this);
    exportResult->setObjectName(QStringLiteral("exportResult"));
    exportResult->setWordWrap(true);
    exportResult->hide();
    exportRow->addWidget(exportProgress);
    exportRow->addWidget(cancelExportButton);
    exportRow->addWidget(exportResult, 1);
    layout->addLayout(exportRow);
    showExportProgress(false);

    connect(cancelExportButton, &QPushButton::clicked, &exportJob, &ExportJob::cancel);
}

void JournalWindow::present()
{
    refresh();
    show();
    raise();
    activateWindow();
}

void JournalWindow::presentCall(const QString& id)
{
    {
        // A leftover search or date could keep the wanted call out of the list, so both are
        // dropped. Blocking their signals leaves one refresh() below instead of several, and means
        // the date field must be disabled here, as the toggled handler does not run.
        const QSignalBlocker searchBlocker(searchEdit);
        const QSignalBlocker dateBlocker(dateCheck);
        searchEdit->clear();
        dateCheck->setChecked(false);
        dateEdit->setEnabled(false);
    }
    refresh();
    // May read further pages for an old call. When the call is not found, the row chosen by
    // refresh() stays.
    const int row = model->rowOf(id);
    if (row >= 0)
        table->selectRow(row);
    show();
    raise();
    activateWindow();
}

void JournalWindow::stopPlayback()
{
    playback->stop();
}

void JournalWindow::cancelExport()
{
    exportJob.cancel();
}

void JournalWindow::refresh()
{
    // The id is copied because the pointer leads into rows that setFilter() is about to replace.
    const Recording* previous = selected();
    const QString rememberedId = previous ? previous->id : QString();
    const QDate day = dateCheck->isChecked() ? dateEdit->date() : QDate();

    {
        // Clearing and choosing again would run selectionChanged() on a half-updated state; it
        // runs once at the end instead.
        const QSignalBlocker blocker(table->selectionModel());
        // A row index left over from the old list would silently point at another call.
        table->selectionModel()->clear();
        model->setFilter(searchEdit->text(), day);
        // The same call is chosen again if it still matches, else the first row, else nothing.
        // Looking for a call that no longer matches reads the remaining pages before giving up.
        int row = model->rowOf(rememberedId);
        if (row < 0 && model->rowCount() > 0)
            row = 0;
        if (row >= 0)
            table->selectRow(row);
    }
    selectionChanged();
}

const Recording* JournalWindow::selected() const
{
    // With no current index the row is -1 and the result is null. The pointer does not survive a
    // reload of the model, so code that opens a dialog and then needs the recording copies it
    // first.
    return model->recording(table->currentIndex().row());
}

bool JournalWindow::isInProgress(const Recording& recording) const
{
    const Recording& current = recorder.activeCall();
    // An empty id means no call is being written, and must not match a stored one.
    return !current.id.isEmpty() && recording.id == current.id;
}

// Also run by hand after a job starts or an action fails, as the state of the buttons depends on
// more than the selection.
void JournalWindow::selectionChanged()
{
    const Recording* rec = selected();
    const bool inProgress = rec && isInProgress(*rec);
    const bool available = rec && !inProgress && QFileInfo::exists(rec->path);

    // The call being written gives an empty path, the same as when no call is chosen, so its file
    // is not handed to the player.
    playback->select(rec && !inProgress ? rec->path : QString(), recorder.recorderIdle());

    const bool exporting = exportJob.isRunning();
    // Export and recovery need the file and a free job. Renaming is allowed without the file and
    // during an export, while deleting waits, since the job may be reading this very file.
    exportButton->setEnabled(available && !exporting);
    recoverButton->setEnabled(available && rec->status != RecordingStatus::Ready && !exporting);
    renameButton->setEnabled(rec && !inProgress);
    deleteButton->setEnabled(rec && !inProgress && !exporting);
    openFolderButton->setEnabled(rec != nullptr);

    showMarkers(rec);
    if (!rec) {
        detailsView->clear();
        return;
    }
    detailsView->setPlainText(detailsText(*rec, library.events(rec->id)));
}

void JournalWindow::openSelectedFolder()
{
    const Recording* rec = selected();
    if (!rec)
        return;
    // Taken from the stored path, so the folder can be opened even when the file itself is
    // missing.
    const QString folder = QFileInfo(rec->path).absolutePath();
    if (!QDesktopServices::openUrl(fileUrl(folder)))
        QMessageBox::warning(this, tr("Открыть папку"),
                             tr("Не удалось открыть папку %1: в системе не задана "
                                "программа для просмотра папок.")
                                 .arg(folder));
}

void JournalWindow::renameSelected()
{
    const Recording* rec = selected();
    if (!rec || !renameButton->isEnabled())
        return;
    // The dialog runs an event loop in which the list may be refreshed.
    const Recording target = *rec;
    bool accepted = false;
    const QString answer = QInputDialog::getText(this, tr("Название созвона"), tr("Название"),
                                                 QLineEdit::Normal, target.title, &accepted)
                               .trimmed();
    if (!accepted || answer.isEmpty())
        return;
    library.rename(target.id, answer);
    // A full refresh, since the new title may no longer match the search.
    refresh();
}

void JournalWindow::deleteSelected()
{
    const Recording* rec = selected();
    // The Delete key bypasses the button, so its enabled state is checked here to keep the key
    // from a call in progress or a running export.
    if (!rec || !deleteButton->isEnabled())
        return;
    const Recording target = *rec;
    const auto answer = QMessageBox::question(this, tr("Удалить запись"),
                                              tr("Удалить «%1» и её аудиофайл?").arg(target.title),
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;

    playback->release();
    // A file already gone is no obstacle to dropping the entry. One that cannot be removed keeps
    // its entry, so it stays reachable from the journal, and selectionChanged() gives it back to
    // the player released above.
    if (QFileInfo::exists(target.path) && !QFile::remove(target.path)) {
        emit errorReported(tr("Не удалось удалить аудиофайл"));
        selectionChanged();
        return;
    }
    // Peaks of a file that is gone would only be found by a later file of its name.
    if (const QString peaks = PeaksFile::sidecarFor(target.path); !peaks.isEmpty())
        QFile::remove(peaks);
    // The sides go with the call, finished or not.
    if (const QString tracks = existingTracksFile(target); !tracks.isEmpty())
        QFile::remove(tracks);
    library.remove(target.id);
    refresh();
}

void JournalWindow::recoverSelected()
{
    const Recording* rec = selected();
    if (!rec || exportJob.isRunning() || !recoverButton->isEnabled())
        return;
    if (rec->status == RecordingStatus::Ready)
        return;

    // Kept in members because the job ends after this method has returned; exportFinished() reads
    // them then.
    recovery = *rec;
    recoveryTarget = recovery.path;
    // An unfinished "call.opus.part" is recovered to "call.opus"; another name, such as
    // "call.opus", gets "call.opus.recovered.opus", so the source is not its own target.
    if (recoveryTarget.endsWith(QLatin1String(kPartSuffix)))
        recoveryTarget.chop(int(qstrlen(kPartSuffix)));
    else
        recoveryTarget += QStringLiteral(".recovered.") + recovery.format;

    if (QFileInfo::exists(recoveryTarget)) {
        emit errorReported(
            tr("Файл восстановления уже существует. Экспортируйте запись под другим именем."));
        return;
    }

    recovering = true;
    recoveringTracks = false;
    showExportProgress(true);
    exportJob.start(recovery, recoveryTarget, formatFromText(recovery.format));
    selectionChanged();
}

void JournalWindow::exportSelected()
{
    const Recording* rec = selected();
    if (!rec || exportJob.isRunning() || !exportButton->isEnabled())
        return;
    // The file dialog and the question run event loops in which the rows may be reloaded.
    const Recording source = *rec;

    // The call's own format is preselected; the dialog writes the user's choice back into this
    // variable, from which the format is read below.
    QString filter = QLatin1String(kOpusFilter);
    if (source.format == QLatin1String("mp3"))
        filter = QLatin1String(kMp3Filter);
    else if (source.format == QLatin1String("wav"))
        filter = QLatin1String(kWavFilter);

    const QString startText = source.started.toTimeZone(zoneOrSystem(source.timezone))
                                  .toString(QLatin1String(kSuggestedTimeFormat));
    const QString suggested =
        QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
            .filePath(safeFileName(source.title) + QLatin1Char('_') + startText + QLatin1Char('.') +
                      source.format);

    QStringList filterList{QLatin1String(kOpusFilter), QLatin1String(kMp3Filter),
                           QLatin1String(kWavFilter)};
    const QString tracksSource = existingTracksFile(source);
    if (!tracksSource.isEmpty()) {
        for (const char* mix : {kOpusFilter, kMp3Filter, kWavFilter})
            filterList << tracksFilter(mix);
    }
    const QString filters = filterList.join(QStringLiteral(";;"));
    QString path =
        QFileDialog::getSaveFileName(this, tr("Экспорт аудиозаписи"), suggested, filters, &filter);
    if (path.isEmpty())
        return;

    // For the sides' entry ending in "MP3 (*.mp3)" the prefix is cut off and "MP3 (*.mp3)"
    // remains, so one test of the first letters serves both groups.
    const bool bothSides = !tracksSource.isEmpty() && filter.startsWith(tracksFilter(""));
    const QString formatFilter = bothSides ? filter.mid(tracksFilter("").size()) : filter;
    AudioFormat format = AudioFormat::Opus;
    if (formatFilter.startsWith(QLatin1String("MP3")))
        format = AudioFormat::Mp3;
    else if (formatFilter.startsWith(QLatin1String("WAV")))
        format = AudioFormat::Wav;

    const QString extension = QLatin1Char('.') + formatToText(format);
    // With MP3 chosen, "talk.wav" becomes "talk.wav.mp3". The dialog could ask about replacing
    // only the name it returned, so the longer name needs its own question.
    if (!path.endsWith(extension, Qt::CaseInsensitive)) {
        path += extension;
        if (QFileInfo::exists(path)) {
            const auto answer = QMessageBox::question(this, tr("Заменить файл?"),
                                                      tr("Файл уже существует. Заменить его?"),
                                                      QMessageBox::Yes | QMessageBox::No);
            if (answer != QMessageBox::Yes)
                return;
        }
    }

    // Replacing the file the recorder is writing would lose the call in progress.
    const Recording& current = recorder.activeCall();
    if (!current.id.isEmpty() &&
        QFileInfo(path).absoluteFilePath() == QFileInfo(current.path).absoluteFilePath()) {
        emit errorReported(tr("Нельзя заменить файл идущей записи"));
        return;
    }
    exportProgress->setValue(0);
    showExportProgress(true);
    // Remembered for the exported signal, sent when the job has finished.
    exportTarget = path;
    ExportOptions options;
    options.chapters = library.markers(source.id);
    // A copy with another path makes the job read the sides' file under the same call's data; two
    // channels keep the sides apart.
    Recording exported = source;
    if (bothSides) {
        exported.path = tracksSource;
        options.channels = 2;
    }
    exportJob.start(exported, path, format, options);
    selectionChanged();
}

void JournalWindow::exportFinished(bool success, const QString& message)
{
    showExportProgress(false);
    QString shown = message;
    // Tested first, as recovering is still set during the second run; the other branch would
    // otherwise register the call as recovered again.
    if (recoveringTracks) {
        recoveringTracks = false;
        // The unfinished sides' file is dropped only once its recovery has succeeded; after a
        // failure it stays on the disk.
        if (success && tracksRecoverySource.endsWith(QLatin1String(kPartSuffix)))
            QFile::remove(tracksRecoverySource);
        else if (!success)
            shown = tr("Запись восстановлена, но стороны раздельно — нет: %1").arg(message);
        // The call itself is recovered either way.
        if (!success)
            emit errorReported(shown);
        // A failure was reported just above; the recovery as a whole counts as done, and the check
        // at the end does not report it again.
        success = true;
    } else if (recovering && success) {
        // Saved because recovery.path is about to become the finished file's, while the event, the
        // cleanup and recoverTracks() still need the old one.
        const QString partial = recovery.path;
        recovery.path = recoveryTarget;
        recovery.status = RecordingStatus::Ready;
        // The library points to the finished file before the partial one is removed, so an
        // exception here leaves the source on the disk.
        library.update(recovery);
        library.event(recovery.id, QStringLiteral("recovered"),
                      QJsonObject{{QStringLiteral("partial"), partial}});
        // Only an unfinished ".part" is ours to drop; any other source stays
        // beside its converted copy.
        if (partial.endsWith(QLatin1String(kPartSuffix)))
            QFile::remove(partial);
        recoveredPartial = partial;
        // When the second run starts, the outcome is shown after it finishes, and recovering stays
        // set until then.
        if (recoverTracks())
            return;
    }
    refresh();
    selectionChanged();
    // Shown here, where the export was asked for; the main window may well be
    // hidden behind the journal.
    exportResult->setText(shown);
    exportResult->show();
    emit statusMessage(shown, kExportMessageMs);
    // exported is only for files the user asked to export, so recovering is cleared after this
    // test and not before.
    if (success && !recovering)
        emit exported(exportTarget);
    recovering = false;
    if (!success)
        emit errorReported(shown);
}

bool JournalWindow::recoverTracks()
{
    const QString source = tracksPathFor(recoveredPartial);
    const QString target = tracksPathFor(recoveryTarget);
    // Without a sides' file to convert, or with its target already taken, nothing is started and
    // the recovery ends with the call alone. Equal names mean the file already bears its final
    // name.
    if (source.isEmpty() || source == target || !QFileInfo::exists(source) ||
        QFileInfo::exists(target))
        return false;
    Recording sides = recovery;
    sides.path = source;
    // recovery has been marked Ready by now, while the sides' file is still the unfinished one.
    sides.status = RecordingStatus::Interrupted;
    ExportOptions options;
    options.channels = 2;
    tracksRecoverySource = source;
    recoveringTracks = true;
    showExportProgress(true);
    exportJob.start(sides, target, formatFromText(recovery.format), options);
    // Tells exportFinished() that another finished signal is to come.
    return true;
}

void JournalWindow::showExportProgress(bool visible)
{
    // The old result gives way to the new job; hiding the bar does not bring it back, which is
    // left to exportFinished().
    if (visible)
        exportResult->hide();
    exportProgress->setVisible(visible);
    cancelExportButton->setVisible(visible);
}

} // namespace tb
