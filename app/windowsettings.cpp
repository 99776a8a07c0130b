/*
 * Builds the recording settings dialog, saves what the user changes and fills the device lists.
 * The widgets start from the stored settings, and a change in one of them copies the whole form
 * back and saves it. Because a save reads the source and microphone lists too, refreshCatalog has
 * to fill them before the first save, or their stored ids would be replaced by empty ones. While
 * the lists are being rebuilt, updatingUi keeps their signals from saving half-filled widgets.
 */
#include "app/window.h"

#include "capture/capturebackend.h"
#include "core/audioformat.h"
#include "core/settingsstore.h"

#include <QAudioDevice>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMediaDevices>
#include <QPushButton>
#include <QVBoxLayout>

namespace tb {

void Window::buildSettingsDialog()
{
    settingsDialog = new QDialog(this);
    settingsDialog->setWindowTitle(QStringLiteral("Настройки записи"));
    settingsDialog->resize(650, 430);
    auto* layout = new QVBoxLayout(settingsDialog);

    sourcesGroup = new QGroupBox(QStringLiteral("Источники и сохранение"), settingsDialog);
    auto* form = new QFormLayout(sourcesGroup);

    sourceKindCombo = new QComboBox(sourcesGroup);
    // The index of an entry is cast to and from SourceKind, so the order here must follow the
    // values of the enum.
    sourceKindCombo->addItems({QStringLiteral("Системное устройство вывода"),
                               QStringLiteral("Выбранная звуковая карта"),
                               QStringLiteral("Выбранное приложение")});
    sourceKindCombo->setCurrentIndex(static_cast<int>(settings.source.kind));
    form->addRow(QStringLiteral("Источник собеседников"), sourceKindCombo);

    sourceCombo = new QComboBox(sourcesGroup);
    sourceCombo->setMinimumContentsLength(30);
    form->addRow(QStringLiteral("Устройство / приложение"), sourceCombo);

    microphoneCheck = new QCheckBox(QStringLiteral("Добавлять микрофон в запись"), sourcesGroup);
    microphoneCheck->setChecked(settings.microphoneEnabled);
    form->addRow(microphoneCheck);

    microphoneCombo = new QComboBox(sourcesGroup);
    microphoneCombo->setEnabled(settings.microphoneEnabled);
    form->addRow(QStringLiteral("Микрофон"), microphoneCombo);

    compressionCheck =
        new QCheckBox(QStringLiteral("Компрессор — тихие голоса громче"), sourcesGroup);
    compressionCheck->setObjectName(QStringLiteral("compressionEnabled"));
    compressionCheck->setToolTip(QStringLiteral(
        "Выравнивает громкость микрофона и собеседников и ограничивает пики записи"));
    compressionCheck->setChecked(settings.compressionEnabled);
    form->addRow(compressionCheck);

    formatCombo = new QComboBox(sourcesGroup);
    // The data string, not the label, links an entry to the format: formatToText must produce it
    // for the lookup below and formatFromText must read it back on saving. Labels can be reworded
    // freely.
    formatCombo->addItem(QStringLiteral("Opus — 64 кбит/с (по умолчанию)"), QStringLiteral("opus"));
    formatCombo->addItem(QStringLiteral("MP3 — 128 кбит/с"), QStringLiteral("mp3"));
    formatCombo->addItem(QStringLiteral("WAV — PCM 16 бит"), QStringLiteral("wav"));
    formatCombo->setCurrentIndex(formatCombo->findData(formatToText(settings.format)));
    form->addRow(QStringLiteral("Формат записи"), formatCombo);

    auto* folderRow = new QHBoxLayout;
    folderEdit = new QLineEdit(settings.directory, sourcesGroup);
    auto* chooseFolder = new QPushButton(QStringLiteral("Выбрать…"), sourcesGroup);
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

    layout->addWidget(sourcesGroup);
    auto* done = new QPushButton(QStringLiteral("Готово"), settingsDialog);
    layout->addWidget(done);

    // Connected after the widgets have their initial values, so filling the form does not trigger
    // a save.
    const auto save = [this] { savePreferences(); };
    connect(sourceKindCombo, &QComboBox::currentIndexChanged, this, guarded([this](int index) {
                if (updatingUi)
                    return;
                settings.source.kind = static_cast<SourceKind>(index);
                // An id belongs to the kind it was chosen under. Left in place, it would be looked
                // up among the new kind's devices and shown as a disconnected one.
                settings.source.id.clear();
                // The list must be rebuilt before saving, since savePreferences takes the id from
                // it. After a switch to applications, the first application becomes current and
                // its id is saved; with no applications the id stays empty.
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
    // Emitted on Enter or when the field loses focus, so a half-typed path is not saved at each
    // keystroke.
    connect(folderEdit, &QLineEdit::editingFinished, this, save);
    connect(chooseFolder, &QPushButton::clicked, this, [this] {
        const QString folder =
            QFileDialog::getExistingDirectory(settingsDialog, QStringLiteral("Папка записей"),
                                              folderEdit->text(), QFileDialog::ShowDirsOnly);
        // A cancelled chooser returns an empty string, and the folder stays as it was.
        if (!folder.isEmpty()) {
            folderEdit->setText(folder);
            // Setting the text from code does not emit editingFinished, so the save has to be
            // called here.
            savePreferences();
        }
    });
    // Accepting just closes the dialog; the handlers above save changes as they are made.
    connect(done, &QPushButton::clicked, settingsDialog, &QDialog::accept);
}

void Window::savePreferences()
{
    // Clearing and refilling a list changes its current index, which arrives here as if the user
    // had chosen something. Saving then would overwrite the stored ids that refreshCatalog is
    // still about to look up.
    if (updatingUi)
        return;
    settings.source.kind = static_cast<SourceKind>(sourceKindCombo->currentIndex());
    settings.source.id = sourceCombo->currentData().toString();
    settings.microphoneEnabled = microphoneCheck->isChecked();
    settings.compressionEnabled = compressionCheck->isChecked();
    settings.microphoneId = microphoneCombo->currentData().toByteArray();
    settings.format = formatFromText(formatCombo->currentData().toString());
    settings.directory = folderEdit->text().trimmed();
    saveSettings(settings);
}

// Rebuilds both device lists from what is present now and selects the stored choice again. It
// changes the widgets but not the settings; a caller that wants the new selection stored saves
// afterwards.
void Window::refreshCatalog()
{
    updatingUi = true;
    catalog = backend->catalog();

    sourceCombo->clear();
    if (settings.source.kind == SourceKind::SystemOutput) {
        QString name = QStringLiteral("Системное устройство");
        for (const Device& output : std::as_const(catalog.outputs)) {
            if (output.id == catalog.defaultOutput) {
                name = output.name;
                break;
            }
        }
        // The name is for display, and the entry carries an empty id, so saving does not pin the
        // device that happens to be the default now. If no output matches the default, the general
        // label stays.
        sourceCombo->addItem(name, QString());
        sourceCombo->setEnabled(false);
    } else {
        sourceCombo->setEnabled(true);
        const QList<Device>& devices = settings.source.kind == SourceKind::Application
                                           ? catalog.applications
                                           : catalog.outputs;
        for (const Device& device : devices)
            sourceCombo->addItem(device.name, device.id);
        const int found = sourceCombo->findData(settings.source.id);
        if (found >= 0) {
            sourceCombo->setCurrentIndex(found);
        } else if (!settings.source.id.isEmpty()) {
            // A stored device that is absent gets an entry of its own, so the next save keeps it.
            // With two devices listed and a third one stored, the lookup gives -1, the entry is
            // added at index 2 and selected, and saving writes the same id back.
            sourceCombo->addItem(QStringLiteral("Не подключено: ") + settings.source.id,
                                 settings.source.id);
            sourceCombo->setCurrentIndex(sourceCombo->count() - 1);
        }
    }

    microphoneCombo->clear();
    // The empty id stands for the system default, so an empty stored id matches this entry at
    // index 0.
    microphoneCombo->addItem(QStringLiteral("Системный микрофон (по умолчанию)"), QByteArray());
    for (const QAudioDevice& device : QMediaDevices::audioInputs())
        microphoneCombo->addItem(device.description(), device.id());
    int microphoneIndex = -1;
    for (int i = 0; i < microphoneCombo->count(); ++i) {
        if (microphoneCombo->itemData(i).toByteArray() == settings.microphoneId) {
            microphoneIndex = i;
            break;
        }
    }
    // As with the source, an absent microphone keeps its id through an added entry instead of
    // falling back to the default on the next save.
    if (microphoneIndex < 0 && !settings.microphoneId.isEmpty()) {
        microphoneCombo->addItem(QStringLiteral("Не подключено: выбранный микрофон"),
                                 settings.microphoneId);
        microphoneIndex = microphoneCombo->count() - 1;
    }
    microphoneCombo->setCurrentIndex(std::max(microphoneIndex, 0));
    microphoneCombo->setEnabled(settings.microphoneEnabled);
    // Cleared after the last selection is made, so none of the index changes above reaches the
    // settings.
    updatingUi = false;
}

} // namespace tb
