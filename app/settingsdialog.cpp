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
#include <QPushButton>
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

} // namespace

SettingsDialog::SettingsDialog(QWidget* parent)
    : QDialog(parent), backend(makeCaptureBackend()), preferences(loadSettings())
{
    setObjectName(QStringLiteral("settingsDialog"));
    setWindowTitle(QStringLiteral("Настройки записи"));
    resize(kWidth, kHeight);
    auto* rows = new QVBoxLayout(this);

    buildSources();
    buildRecording();
    buildUpdates();

    auto* done = new QPushButton(QStringLiteral("&Готово"), this);
    done->setObjectName(QStringLiteral("done"));
    rows->addWidget(done);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    // The updates group must not squeeze the wrapped help text out of sight.
    resize(size().expandedTo(sizeHint()));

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

    refreshCatalog();
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::buildSources()
{
    sourcesGroup = new QGroupBox(QStringLiteral("Источники и сохранение"), this);
    sourcesGroup->setObjectName(QStringLiteral("sources"));
    auto* form = new QFormLayout(sourcesGroup);

    sourceKindCombo = new QComboBox(sourcesGroup);
    sourceKindCombo->setObjectName(QStringLiteral("sourceKind"));
    sourceKindCombo->addItems({QStringLiteral("Системное устройство вывода"),
                               QStringLiteral("Выбранная звуковая карта"),
                               QStringLiteral("Выбранное приложение")});
    sourceKindCombo->setCurrentIndex(static_cast<int>(preferences.source.kind));
    form->addRow(QStringLiteral("Источник собеседников"), sourceKindCombo);

    sourceCombo = new QComboBox(sourcesGroup);
    sourceCombo->setObjectName(QStringLiteral("source"));
    sourceCombo->setMinimumContentsLength(kSourceContentsLength);
    form->addRow(QStringLiteral("Устройство / приложение"), sourceCombo);

    microphoneCheck = new QCheckBox(QStringLiteral("&Добавлять микрофон в запись"), sourcesGroup);
    microphoneCheck->setObjectName(QStringLiteral("microphoneEnabled"));
    microphoneCheck->setChecked(preferences.microphoneEnabled);
    form->addRow(microphoneCheck);

    microphoneCombo = new QComboBox(sourcesGroup);
    microphoneCombo->setObjectName(QStringLiteral("microphone"));
    microphoneCombo->setEnabled(preferences.microphoneEnabled);
    form->addRow(QStringLiteral("Микрофон"), microphoneCombo);

    compressionCheck =
        new QCheckBox(QStringLiteral("&Компрессор — тихие голоса громче"), sourcesGroup);
    compressionCheck->setObjectName(QStringLiteral("compressionEnabled"));
    compressionCheck->setToolTip(QStringLiteral(
        "Выравнивает громкость микрофона и собеседников и ограничивает пики записи"));
    compressionCheck->setChecked(preferences.compressionEnabled);
    form->addRow(compressionCheck);

    formatCombo = new QComboBox(sourcesGroup);
    formatCombo->setObjectName(QStringLiteral("format"));
    formatCombo->addItem(QStringLiteral("Opus — 64 кбит/с (по умолчанию)"), QStringLiteral("opus"));
    formatCombo->addItem(QStringLiteral("MP3 — 128 кбит/с"), QStringLiteral("mp3"));
    formatCombo->addItem(QStringLiteral("WAV — PCM 16 бит"), QStringLiteral("wav"));
    formatCombo->setCurrentIndex(formatCombo->findData(formatToText(preferences.format)));
    form->addRow(QStringLiteral("Формат записи"), formatCombo);

    auto* folderRow = new QHBoxLayout;
    folderEdit = new QLineEdit(preferences.directory, sourcesGroup);
    folderEdit->setObjectName(QStringLiteral("folder"));
    auto* chooseFolder = new QPushButton(QStringLiteral("&Выбрать…"), sourcesGroup);
    chooseFolder->setObjectName(QStringLiteral("chooseFolder"));
    // Enter in the folder field finishes the typed folder; as the dialog's
    // first button this one would otherwise catch it and open the chooser.
    chooseFolder->setAutoDefault(false);
    folderRow->addWidget(folderEdit);
    folderRow->addWidget(chooseFolder);
    form->addRow(QStringLiteral("Папка записей"), folderRow);

    auto* help = new QLabel(
        QStringLiteral("При отключении выбранной карты используем системную, затем автоматически "
                       "возвращаемся.\nРежим приложения записывает приложение целиком, включая "
                       "вкладки браузера."),
        sourcesGroup);
    help->setWordWrap(true);
    form->addRow(help);

    layout()->addWidget(sourcesGroup);

    const auto save = [this] { savePreferences(); };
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
    connect(microphoneCheck, &QCheckBox::toggled, this, [this](bool checked) {
        microphoneCombo->setEnabled(checked);
        savePreferences();
    });
    connect(compressionCheck, &QCheckBox::toggled, this, save);
    connect(formatCombo, &QComboBox::currentIndexChanged, this, save);
    connect(folderEdit, &QLineEdit::editingFinished, this, save);
    connect(chooseFolder, &QPushButton::clicked, this, [this] {
        const QString folder = QFileDialog::getExistingDirectory(
            this, QStringLiteral("Папка записей"), folderEdit->text(), QFileDialog::ShowDirsOnly);
        if (!folder.isEmpty()) {
            folderEdit->setText(folder);
            savePreferences();
        }
    });
}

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

void SettingsDialog::buildUpdates()
{
    auto* group = new QGroupBox(QStringLiteral("Обновления"), this);
    group->setObjectName(QStringLiteral("updates"));
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(
        new QLabel(QStringLiteral("Tembrel %1").arg(QLatin1String(kVersion)), group));
    auto* checkAtStartup =
        new QCheckBox(QStringLiteral("Проверять обновления при &запуске"), group);
    checkAtStartup->setObjectName(QStringLiteral("checkUpdatesAtStartup"));
    checkAtStartup->setChecked(loadUpdateCheckAtStartup());
    groupLayout->addWidget(checkAtStartup);
    auto* openUpdates = new QPushButton(QStringLiteral("&Проверить обновления"), group);
    openUpdates->setObjectName(QStringLiteral("openUpdates"));
    groupLayout->addWidget(openUpdates);
    layout()->addWidget(group);

    connect(checkAtStartup, &QCheckBox::toggled, this, &saveUpdateCheckAtStartup);
    connect(openUpdates, &QPushButton::clicked, this, &SettingsDialog::updatesRequested);

    auto* windowGroup = new QGroupBox(QStringLiteral("Окно"), this);
    windowGroup->setObjectName(QStringLiteral("windowBehaviour"));
    auto* windowLayout = new QVBoxLayout(windowGroup);
    auto* hideToTray = new QCheckBox(
        QStringLiteral("Сворачивать в &трей при закрытии во время записи"), windowGroup);
    hideToTray->setObjectName(QStringLiteral("hideToTray"));
    hideToTray->setChecked(loadHideToTrayWhileRecording());
    windowLayout->addWidget(hideToTray);
    layout()->addWidget(windowGroup);
    connect(hideToTray, &QCheckBox::toggled, this, &saveHideToTrayWhileRecording);
}

void SettingsDialog::setIdle(bool isIdle)
{
    idle = isIdle;
    sourcesGroup->setEnabled(isIdle);
    recordingGroup->setEnabled(isIdle);
}

void SettingsDialog::savePreferences()
{
    if (updatingUi)
        return;
    preferences.source.kind = static_cast<SourceKind>(sourceKindCombo->currentIndex());
    preferences.source.id = sourceCombo->currentData().toString();
    preferences.microphoneEnabled = microphoneCheck->isChecked();
    preferences.compressionEnabled = compressionCheck->isChecked();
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
    if (idle && !choosing)
        refreshCatalog();
}

void SettingsDialog::refreshCatalog()
{
    updatingUi = true;
    catalog = backend->catalog();

    sourceCombo->clear();
    if (preferences.source.kind == SourceKind::SystemOutput) {
        QString name = QStringLiteral("Системное устройство");
        for (const Device& output : std::as_const(catalog.outputs)) {
            if (output.id == catalog.defaultOutput) {
                name = output.name;
                break;
            }
        }
        sourceCombo->addItem(name, QString());
        sourceCombo->setEnabled(false);
    } else {
        sourceCombo->setEnabled(true);
        const QList<Device>& devices = preferences.source.kind == SourceKind::Application
                                           ? catalog.applications
                                           : catalog.outputs;
        for (const Device& device : devices)
            sourceCombo->addItem(device.name, device.id);
        const int found = sourceCombo->findData(preferences.source.id);
        if (found >= 0) {
            sourceCombo->setCurrentIndex(found);
        } else if (!preferences.source.id.isEmpty()) {
            sourceCombo->addItem(QStringLiteral("Не подключено: ") + preferences.source.id,
                                 preferences.source.id);
            sourceCombo->setCurrentIndex(sourceCombo->count() - 1);
        }
    }

    microphoneCombo->clear();
    microphoneCombo->addItem(QStringLiteral("Системный микрофон (по умолчанию)"), QByteArray());
    for (const Device& device : std::as_const(catalog.inputs))
        microphoneCombo->addItem(device.name, device.id.toUtf8());
    int microphoneIndex = -1;
    for (int i = 0; i < microphoneCombo->count(); ++i) {
        if (microphoneCombo->itemData(i).toByteArray() == preferences.microphoneId) {
            microphoneIndex = i;
            break;
        }
    }
    if (microphoneIndex < 0 && !preferences.microphoneId.isEmpty()) {
        microphoneCombo->addItem(QStringLiteral("Не подключено: выбранный микрофон"),
                                 preferences.microphoneId);
        microphoneIndex = microphoneCombo->count() - 1;
    }
    microphoneCombo->setCurrentIndex(std::max(microphoneIndex, 0));
    microphoneCombo->setEnabled(preferences.microphoneEnabled);
    updatingUi = false;
}

} // namespace tb
