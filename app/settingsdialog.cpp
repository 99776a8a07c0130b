/*
 * Builds the settings window and stores each change as soon as it is made, so the closing button
 * has nothing left to save. The build methods fill widgets from the loaded values and connect them
 * to savePreferences or saveAutomationRules, which read the widgets back. Lists of devices and
 * applications come from the capture backend's catalog and are rebuilt by refreshCatalog whenever
 * it changes and the user is not in the middle of something. The updatingUi flag ties these
 * together: while it is set, changes made by code are not taken for the user's choices.
 */
#include "app/settingsdialog.h"

#include "app/fatalguard.h"
#include "capture/capturebackend.h"
#include "core/audioformat.h"
#include "core/settingsstore.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tb {

namespace {

constexpr auto kVersion = TEMBREL_VERSION;
constexpr int kWidth = 650;
constexpr int kHeight = 430;
constexpr int kSourceContentsLength = 30;
constexpr int kCatalogIntervalMs = 3000;
constexpr int kAutoApplicationRows = 4;
constexpr double kScreenShare = 0.9;

// Moves the groups built so far into a page that scrolls, so that a small
// screen or a large scale factor never pushes the dialog past the screen.
QWidget* scrollGroups(QDialog* dialog, QVBoxLayout* rows)
{
    auto* scroll = new QScrollArea(dialog);
    scroll->setObjectName(QStringLiteral("settingsPage"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* page = new QWidget(scroll);
    auto* pageRows = new QVBoxLayout(page);
    pageRows->setContentsMargins(QMargins());
    // takeAt removes the item and moves the rest up, so index 0 is right each time until the
    // layout is empty and returns null.
    while (QLayoutItem* item = rows->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            pageRows->addWidget(widget);
            // addWidget reparents the widget to the page and makes a new layout item for it, so
            // the old item is left without an owner and is deleted here. An item that holds no
            // widget is moved as it is, and the page's layout takes it over.
            delete item;
        } else {
            pageRows->addItem(item);
        }
    }
    pageRows->addStretch();
    scroll->setWidget(page);
    // The stretch factor gives all spare height to the scroll area, so what is added to rows
    // afterwards keeps its own height below it.
    rows->addWidget(scroll, 1);
    return page;
}

} // namespace

SettingsDialog::SettingsDialog(QWidget* parent)
    : QDialog(parent), backend(makeCaptureBackend()), preferences(loadSettings()),
      automationRules(loadAutomation())
{
    setObjectName(QStringLiteral("settingsDialog"));
    setWindowTitle(tr("Настройки записи"));
    resize(kWidth, kHeight);
    // Must exist before the build methods run, because each of them adds its group through
    // layout().
    auto* rows = new QVBoxLayout(this);

    buildSources();
    buildRecording();
    buildAutomation();
    buildUpdates();
    // Has to come before the button is added: it takes everything out of rows, and the button
    // would otherwise scroll away with the groups.
    QWidget* page = scrollGroups(this, rows);

    auto* done = new QPushButton(tr("&Готово"), this);
    done->setObjectName(QStringLiteral("done"));
    rows->addWidget(done);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    // As large as the groups want, the wrapped help text included, as long as
    // the screen has the room; beyond that they scroll.
    const QMargins margins = rows->contentsMargins();
    // The scroll bar's width is reserved up front, so that the bar does not narrow the groups when
    // it appears. For example, a page hint of 700x900 with a 16 px bar, 9 px margins, 6 px spacing
    // and a 30 px button gives 734x954. On a screen with 1366x768 available, the 0.9 share allows
    // 1229x691, so the dialog opens at 734x691 and scrolls.
    const QSize wanted(page->sizeHint().width() + style()->pixelMetric(QStyle::PM_ScrollBarExtent) +
                           margins.left() + margins.right(),
                       page->sizeHint().height() + rows->spacing() + done->sizeHint().height() +
                           margins.top() + margins.bottom());
    const QScreen* shownOn = parent ? parent->screen() : screen();
    resize(QSize(kWidth, kHeight)
               .expandedTo(wanted)
               .boundedTo(shownOn->availableSize() * kScreenShare));

    // The backend keeps its catalog current from the server's events, so a
    // change costs one copy here and never a round trip.
    connect(backend.get(), &CaptureBackend::catalogChanged, this,
            guarded([this] { refreshWhenQuiet(); }));
    // A change that arrives while a list is open or a call records waits for
    // this slower tick.
    auto* catalogTimer = new QTimer(this);
    catalogTimer->setObjectName(QStringLiteral("catalogTimer"));
    catalogTimer->setInterval(kCatalogIntervalMs);
    connect(catalogTimer, &QTimer::timeout, this, guarded([this] { refreshWhenQuiet(); }));
    catalogTimer->start();

    // The first fill of the device lists, which buildSources leaves empty. It is called directly
    // rather than through refreshWhenQuiet, so it happens whatever the idle state is.
    refreshCatalog();
}

SettingsDialog::~SettingsDialog() = default;

// Each widget gets its stored value before its signal is connected, so building the page does not
// write the settings back. The two device combos are filled later by refreshCatalog, under the
// updatingUi flag.
void SettingsDialog::buildSources()
{
    sourcesGroup = new QGroupBox(tr("Источники и сохранение"), this);
    sourcesGroup->setObjectName(QStringLiteral("sources"));
    auto* form = new QFormLayout(sourcesGroup);

    sourceKindCombo = new QComboBox(sourcesGroup);
    sourceKindCombo->setObjectName(QStringLiteral("sourceKind"));
    sourceKindCombo->addItems({tr("Системное устройство вывода"), tr("Выбранная звуковая карта"),
                               tr("Выбранное приложение")});
    // The combo index is the numeric value of SourceKind, here and when it is cast back on saving.
    // The order of the entries above must therefore follow the enum; a new kind needs its entry at
    // the matching position.
    sourceKindCombo->setCurrentIndex(static_cast<int>(preferences.source.kind));
    form->addRow(tr("Источник собеседников"), sourceKindCombo);

    sourceCombo = new QComboBox(sourcesGroup);
    sourceCombo->setObjectName(QStringLiteral("source"));
    // The combo is still empty when the constructor measures the page, so room for 30 characters
    // is requested here instead of depending on device names.
    sourceCombo->setMinimumContentsLength(kSourceContentsLength);
    form->addRow(tr("Устройство / приложение"), sourceCombo);

    microphoneCheck = new QCheckBox(tr("&Добавлять микрофон в запись"), sourcesGroup);
    microphoneCheck->setObjectName(QStringLiteral("microphoneEnabled"));
    microphoneCheck->setChecked(preferences.microphoneEnabled);
    form->addRow(microphoneCheck);

    microphoneCombo = new QComboBox(sourcesGroup);
    microphoneCombo->setObjectName(QStringLiteral("microphone"));
    microphoneCombo->setEnabled(preferences.microphoneEnabled);
    form->addRow(tr("Микрофон"), microphoneCombo);

    compressionCheck = new QCheckBox(tr("&Компрессор — тихие голоса громче"), sourcesGroup);
    compressionCheck->setObjectName(QStringLiteral("compressionEnabled"));
    compressionCheck->setToolTip(
        tr("Выравнивает громкость микрофона и собеседников и ограничивает пики записи"));
    compressionCheck->setChecked(preferences.compressionEnabled);
    form->addRow(compressionCheck);

    echoCheck = new QCheckBox(tr("Подавлять &эхо динамиков"), sourcesGroup);
    echoCheck->setObjectName(QStringLiteral("echoCancellation"));
    echoCheck->setToolTip(tr("Убирает из микрофона собеседника, услышанного из динамиков, — "
                             "без наушников он не звучит в записи дважды"));
    echoCheck->setChecked(preferences.echoCancellation);
    form->addRow(echoCheck);

    noiseCheck = new QCheckBox(tr("Подавлять &шум"), sourcesGroup);
    noiseCheck->setObjectName(QStringLiteral("noiseSuppression"));
    noiseCheck->setToolTip(tr("Приглушает в микрофоне ровный фоновый шум: вентилятор, гул"));
    noiseCheck->setChecked(preferences.noiseSuppression);
    form->addRow(noiseCheck);

    formatCombo = new QComboBox(sourcesGroup);
    formatCombo->setObjectName(QStringLiteral("format"));
    // The second argument is what is stored and matched, through formatToText and formatFromText;
    // the label is free to change or be translated. A format without an entry here would leave
    // findData at -1 and the combo blank.
    formatCombo->addItem(tr("Opus — 64 кбит/с (по умолчанию)"), QStringLiteral("opus"));
    formatCombo->addItem(tr("MP3 — 128 кбит/с"), QStringLiteral("mp3"));
    formatCombo->addItem(tr("WAV — PCM 16 бит"), QStringLiteral("wav"));
    formatCombo->setCurrentIndex(formatCombo->findData(formatToText(preferences.format)));
    form->addRow(tr("Формат записи"), formatCombo);

    auto* folderRow = new QHBoxLayout;
    folderEdit = new QLineEdit(preferences.directory, sourcesGroup);
    folderEdit->setObjectName(QStringLiteral("folder"));
    auto* chooseFolder = new QPushButton(tr("&Выбрать…"), sourcesGroup);
    chooseFolder->setObjectName(QStringLiteral("chooseFolder"));
    // Enter in the folder field finishes the typed folder; as the dialog's
    // first button this one would otherwise catch it and open the chooser.
    chooseFolder->setAutoDefault(false);
    folderRow->addWidget(folderEdit);
    folderRow->addWidget(chooseFolder);
    form->addRow(tr("Папка записей"), folderRow);

    auto* help =
        new QLabel(tr("При отключении выбранной карты используем системную, затем автоматически "
                      "возвращаемся.\nРежим приложения записывает приложение целиком, включая "
                      "вкладки браузера."),
                   sourcesGroup);
    help->setWordWrap(true);
    form->addRow(help);

    layout()->addWidget(sourcesGroup);

    const auto save = [this] { savePreferences(); };
    // The old id belongs to the previous kind, so it is cleared before the rebuild; otherwise
    // refreshCatalog would list it as a disconnected device of the new kind. The rebuilt combo
    // then rests on its first entry, and savePreferences, called after updatingUi is cleared
    // again, stores that entry's id. Swapping the last two calls would save an id from the old
    // list.
    connect(sourceKindCombo, &QComboBox::currentIndexChanged, this, guarded([this](int index) {
                if (updatingUi)
                    return;
                preferences.source.kind = static_cast<SourceKind>(index);
                preferences.source.id.clear();
                refreshCatalog();
                savePreferences();
            }));
    connect(sourceCombo, &QComboBox::currentIndexChanged, this, save);
    connect(microphoneCombo, &QComboBox::currentIndexChanged, this, save);
    // Switching the microphone off only greys out the combo. Its selection is still saved, so the
    // same device is back when the box is ticked again.
    connect(microphoneCheck, &QCheckBox::toggled, this, [this](bool checked) {
        microphoneCombo->setEnabled(checked);
        savePreferences();
    });
    connect(compressionCheck, &QCheckBox::toggled, this, save);
    connect(echoCheck, &QCheckBox::toggled, this, save);
    connect(noiseCheck, &QCheckBox::toggled, this, save);
    connect(formatCombo, &QComboBox::currentIndexChanged, this, save);
    // Fires on Enter or when the field loses focus, so half-typed paths are not stored at every
    // key.
    connect(folderEdit, &QLineEdit::editingFinished, this, save);
    connect(chooseFolder, &QPushButton::clicked, this, [this] {
        const QString folder = QFileDialog::getExistingDirectory(
            this, tr("Папка записей"), folderEdit->text(), QFileDialog::ShowDirsOnly);
        // The folder is empty when the chooser was cancelled. setText does not emit
        // editingFinished, so the new folder has to be saved explicitly.
        if (!folder.isEmpty()) {
            folderEdit->setText(folder);
            savePreferences();
        }
    });
}

// savePreferences reads this check box along with the source widgets, so the group must be built
// before anything can trigger a save. It is kept in a member because setIdle disables it together
// with the sources.
void SettingsDialog::buildRecording()
{
    recordingGroup = new QGroupBox(tr("Запись"), this);
    recordingGroup->setObjectName(QStringLiteral("recording"));
    auto* rows = new QVBoxLayout(recordingGroup);
    separateTracksCheck = new QCheckBox(tr("Сохранять &стороны раздельно"), recordingGroup);
    separateTracksCheck->setObjectName(QStringLiteral("separateTracks"));
    separateTracksCheck->setToolTip(
        tr("Рядом с записью — файл «.tracks»: микрофон слева, собеседник справа, без "
           "компрессора"));
    separateTracksCheck->setChecked(preferences.separateTracks);
    rows->addWidget(separateTracksCheck);
    layout()->addWidget(recordingGroup);
    connect(separateTracksCheck, &QCheckBox::toggled, this, [this] { savePreferences(); });
}

// The two check boxes here are not part of preferences: each is loaded and saved by its own pair
// of functions, the new state going straight from the toggled signal to the save function. setIdle
// does not touch these groups, so they stay usable during a recording.
void SettingsDialog::buildUpdates()
{
    auto* group = new QGroupBox(tr("Обновления"), this);
    group->setObjectName(QStringLiteral("updates"));
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(
        new QLabel(QStringLiteral("Tembrel %1").arg(QLatin1String(kVersion)), group));
    auto* checkAtStartup = new QCheckBox(tr("Проверять обновления при &запуске"), group);
    checkAtStartup->setObjectName(QStringLiteral("checkUpdatesAtStartup"));
    checkAtStartup->setChecked(loadUpdateCheckAtStartup());
    groupLayout->addWidget(checkAtStartup);
    auto* openUpdates = new QPushButton(tr("&Проверить обновления"), group);
    openUpdates->setObjectName(QStringLiteral("openUpdates"));
    groupLayout->addWidget(openUpdates);
    layout()->addWidget(group);

    connect(checkAtStartup, &QCheckBox::toggled, this, &saveUpdateCheckAtStartup);
    connect(openUpdates, &QPushButton::clicked, this, &SettingsDialog::updatesRequested);

    auto* windowGroup = new QGroupBox(tr("Окно"), this);
    windowGroup->setObjectName(QStringLiteral("windowBehaviour"));
    auto* windowLayout = new QVBoxLayout(windowGroup);
    auto* hideToTray =
        new QCheckBox(tr("Сворачивать в &трей при закрытии во время записи"), windowGroup);
    hideToTray->setObjectName(QStringLiteral("hideToTray"));
    hideToTray->setChecked(loadHideToTrayWhileRecording());
    windowLayout->addWidget(hideToTray);
    layout()->addWidget(windowGroup);
    connect(hideToTray, &QCheckBox::toggled, this, &saveHideToTrayWhileRecording);
}

void SettingsDialog::buildAutomation()
{
    auto* group = new QGroupBox(tr("Созвоны"), this);
    group->setObjectName(QStringLiteral("automation"));
    auto* form = new QFormLayout(group);

    autoRecordCheck = new QCheckBox(tr("Записывать созвоны &автоматически"), group);
    autoRecordCheck->setObjectName(QStringLiteral("autoRecord"));
    autoRecordCheck->setToolTip(
        tr("Запись начинается, когда приложение одновременно воспроизводит звук и записывает "
           "микрофон, и заканчивается, когда оно перестаёт записывать"));
    autoRecordCheck->setChecked(automationRules.enabled);
    form->addRow(autoRecordCheck);

    autoApplicationsList = new QListWidget(group);
    autoApplicationsList->setObjectName(QStringLiteral("autoApplications"));
    autoApplicationsList->setEnabled(automationRules.enabled);
    // Limits the list to the height of eight text lines, two for each of the four rows: with a
    // font height of 17 px that is 136 px. Longer lists scroll inside this box.
    autoApplicationsList->setMaximumHeight(fontMetrics().height() * 2 * kAutoApplicationRows);
    form->addRow(tr("Приложения"), autoApplicationsList);

    afterCallEdit = new QLineEdit(automationRules.afterCall, group);
    afterCallEdit->setObjectName(QStringLiteral("afterCall"));
    afterCallEdit->setToolTip(
        tr("Запускается после каждой сохранённой записи, без оболочки: %f — файл, %t — "
           "название, %d — длительность в секундах, %j — JSON-файл с записью и её событиями"));
    afterCallEdit->setPlaceholderText(tr("например: cp %f /mnt/calls/"));
    form->addRow(tr("После записи выполнить"), afterCallEdit);

    layout()->addWidget(group);

    connect(autoRecordCheck, &QCheckBox::toggled, this, [this](bool checked) {
        autoApplicationsList->setEnabled(checked);
        saveAutomationRules();
    });
    connect(autoApplicationsList, &QListWidget::itemChanged, this,
            &SettingsDialog::autoApplicationChanged);
    connect(afterCallEdit, &QLineEdit::editingFinished, this, &SettingsDialog::saveAutomationRules);
    // Runs before the constructor has fetched a catalog; refreshCatalog calls it again with real
    // devices. The itemChanged signal is already connected, and the flag set inside keeps this
    // fill from being saved.
    refreshAutoApplications();
}

void SettingsDialog::refreshAutoApplications()
{
    // refreshCatalog calls this with the flag already set, so the earlier value is put back at the
    // end. Clearing it outright would end the caller's protection too early.
    const bool wasUpdating = updatingUi;
    updatingUi = true;
    autoApplicationsList->clear();
    const auto add = [this](const QString& text, const QString& id, bool checked) {
        // Giving the list as parent inserts the item at once, so each of the setters below emits
        // itemChanged; autoApplicationChanged ignores those while updatingUi is set.
        auto* item = new QListWidgetItem(text, autoApplicationsList);
        item->setData(Qt::UserRole, id);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    };
    // The empty id marks the entry for any application. It has to stay in row 0, since
    // autoApplicationChanged ticks that row when nothing else is chosen.
    add(tr("любое приложение"), QString(), automationRules.applications.isEmpty());
    // Whatever plays or records now, then what was chosen and is not running,
    // so that a choice is never lost while its application is closed.
    QStringList shown;
    for (const QList<Device>* devices : {&catalog.applications, &catalog.recorders}) {
        for (const Device& device : *devices) {
            // An application in a call both plays and records, so it can be in both lists; the id
            // check keeps it to one row.
            if (shown.contains(device.id))
                continue;
            shown << device.id;
            add(device.name + QStringLiteral(" (") + device.id + QLatin1Char(')'), device.id,
                automationRules.applications.contains(device.id));
        }
    }
    for (const QString& id : std::as_const(automationRules.applications)) {
        // With "a" and "b" chosen and only "a" running, "b" gets a ticked row of its own.
        // autoApplicationChanged rebuilds the choice from the rows alone, so without that row the
        // next tick anywhere in the list would drop "b".
        if (!shown.contains(id))
            add(tr("Не запущено: %1").arg(id), id, true);
    }
    updatingUi = wasUpdating;
}

void SettingsDialog::autoApplicationChanged(QListWidgetItem* item)
{
    if (updatingUi)
        return;
    // The setCheckState calls below emit itemChanged again and would re-enter this method for each
    // row they alter.
    updatingUi = true;
    const bool anyItem = item->data(Qt::UserRole).toString().isEmpty();
    if (item->checkState() == Qt::Checked) {
        // «любое приложение» and a list of chosen ones exclude each other.
        for (int row = 0; row < autoApplicationsList->count(); ++row) {
            QListWidgetItem* other = autoApplicationsList->item(row);
            // Compares the kind of the two rows. Ticking the entry for any application makes
            // anyItem true and unticks each row with an id; ticking an application makes it false
            // and unticks only the empty-id row, so several applications can stay ticked together.
            if (other != item && other->data(Qt::UserRole).toString().isEmpty() != anyItem)
                other->setCheckState(Qt::Unchecked);
        }
    }
    // The choice is collected after the exclusion above, so it already reflects the rows that were
    // unticked. Unticking the last application, or the entry for any application itself, leaves it
    // empty, and row 0 is ticked again.
    QStringList chosen;
    for (int row = 0; row < autoApplicationsList->count(); ++row) {
        const QListWidgetItem* entry = autoApplicationsList->item(row);
        const QString id = entry->data(Qt::UserRole).toString();
        if (!id.isEmpty() && entry->checkState() == Qt::Checked)
            chosen << id;
    }
    // Nothing chosen means any application, and the list says so.
    if (chosen.isEmpty())
        autoApplicationsList->item(0)->setCheckState(Qt::Checked);
    updatingUi = false;
    automationRules.applications = chosen;
    saveAutomationRules();
}

void SettingsDialog::saveAutomationRules()
{
    // Only the switch and the command are read from widgets here; the application list was already
    // updated by autoApplicationChanged, which calls this last.
    automationRules.enabled = autoRecordCheck->isChecked();
    automationRules.afterCall = afterCallEdit->text().trimmed();
    saveAutomation(automationRules);
    // Emitted after the save, so a receiver that loads the rules again gets the new ones.
    emit automationChanged();
}

// Locks only what shapes the recording itself; automation, updates and window behaviour can still
// be changed. It does not refresh the lists on return to idle: a catalog change skipped in the
// meantime is picked up by the next timer tick.
void SettingsDialog::setIdle(bool isIdle)
{
    idle = isIdle;
    sourcesGroup->setEnabled(isIdle);
    recordingGroup->setEnabled(isIdle);
}

void SettingsDialog::savePreferences()
{
    // Clearing a combo during a rebuild emits currentIndexChanged with no current item. Without
    // this check the chosen device ids would be overwritten with empty ones each time the catalog
    // is refreshed.
    if (updatingUi)
        return;
    preferences.source.kind = static_cast<SourceKind>(sourceKindCombo->currentIndex());
    // A placeholder for a disconnected device carries the stored id as its data, so saving some
    // other option while the device is unplugged keeps the choice.
    preferences.source.id = sourceCombo->currentData().toString();
    preferences.microphoneEnabled = microphoneCheck->isChecked();
    preferences.compressionEnabled = compressionCheck->isChecked();
    preferences.echoCancellation = echoCheck->isChecked();
    preferences.noiseSuppression = noiseCheck->isChecked();
    preferences.microphoneId = microphoneCombo->currentData().toByteArray();
    preferences.format = formatFromText(formatCombo->currentData().toString());
    preferences.directory = folderEdit->text().trimmed();
    preferences.separateTracks = separateTracksCheck->isChecked();
    saveSettings(preferences);
}

void SettingsDialog::refreshWhenQuiet()
{
    // A list rebuilt under an open popup moves the item the user is about to
    // pick.
    const bool choosing = sourceCombo->view()->isVisible() || microphoneCombo->view()->isVisible();
    // A skipped refresh is not remembered; the timer simply tries again, so the lists lag by about
    // one interval after a popup closes.
    if (idle && !choosing)
        refreshCatalog();
}

void SettingsDialog::refreshCatalog()
{
    // Covers the whole rebuild, including the application list at the end, and is cleared only
    // once each widget shows its final selection.
    updatingUi = true;
    catalog = backend->catalog();

    sourceCombo->clear();
    if (preferences.source.kind == SourceKind::SystemOutput) {
        QString name = tr("Системное устройство");
        for (const Device& output : std::as_const(catalog.outputs)) {
            if (output.id == catalog.defaultOutput) {
                name = output.name;
                break;
            }
        }
        // The entry only shows the name of the current default output; its id is empty, so the
        // choice follows the system default instead of pinning that device. The general label
        // stays if no output matches the default.
        sourceCombo->addItem(name, QString());
        sourceCombo->setEnabled(false);
    } else {
        sourceCombo->setEnabled(true);
        const QList<Device>& devices = preferences.source.kind == SourceKind::Application
                                           ? catalog.applications
                                           : catalog.outputs;
        for (const Device& device : devices)
            sourceCombo->addItem(device.name, device.id);
        // A stored id that is not in the list gets a placeholder entry, which becomes current, so
        // the choice survives until the device returns. With no stored id the combo stays on the
        // first device, as adding to an empty combo selects index 0.
        const int found = sourceCombo->findData(preferences.source.id);
        if (found >= 0) {
            sourceCombo->setCurrentIndex(found);
        } else if (!preferences.source.id.isEmpty()) {
            sourceCombo->addItem(tr("Не подключено: ") + preferences.source.id,
                                 preferences.source.id);
            sourceCombo->setCurrentIndex(sourceCombo->count() - 1);
        }
    }

    microphoneCombo->clear();
    // The empty id stands for the system microphone, so a stored empty id matches here at index 0
    // in the search below.
    microphoneCombo->addItem(tr("Системный микрофон (по умолчанию)"), QByteArray());
    for (const Device& device : std::as_const(catalog.inputs))
        microphoneCombo->addItem(device.name, device.id.toUtf8());
    int microphoneIndex = -1;
    for (int i = 0; i < microphoneCombo->count(); ++i) {
        if (microphoneCombo->itemData(i).toByteArray() == preferences.microphoneId) {
            microphoneIndex = i;
            break;
        }
    }
    // With inputs "a" and "b", a stored "b" is found at index 2. A stored "c" is not found, so the
    // placeholder is appended at index 3 and selected, with the stored bytes as its data.
    if (microphoneIndex < 0 && !preferences.microphoneId.isEmpty()) {
        microphoneCombo->addItem(tr("Не подключено: выбранный микрофон"), preferences.microphoneId);
        microphoneIndex = microphoneCombo->count() - 1;
    }
    microphoneCombo->setCurrentIndex(std::max(microphoneIndex, 0));
    microphoneCombo->setEnabled(preferences.microphoneEnabled);
    // Needs the new catalog fetched above, and must run before the flag is cleared.
    refreshAutoApplications();
    updatingUi = false;
}

} // namespace tb
