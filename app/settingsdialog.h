#pragma once

#include "core/automation.h"
#include "core/catalog.h"
#include "core/settings.h"

#include <QDialog>

#include <memory>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QListWidgetItem;

namespace tb {

class CaptureBackend;

// The recording settings: the other side's source, the microphone, the
// compressor, the format and the folder, each saved the moment it changes,
// and the update options. It owns the settings in force and the catalog of
// sources it offers, which follow the server's changes while the recorder is
// idle so that the lists never change under a recording.
class SettingsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit SettingsDialog(QWidget* parent);
    ~SettingsDialog() override;

    const Settings& settings() const { return preferences; }
    // Takes the form into the settings and stores them.
    void savePreferences();
    // While the recorder is busy the sources stay as they are.
    void setIdle(bool idle);
    const Automation& automation() const { return automationRules; }
    // The backend whose catalog the dialog offers, for others that follow it.
    CaptureBackend& captureBackend() const { return *backend; }

signals:
    void updatesRequested();
    // The automatic recording or the after-call command changed (and is saved).
    void automationChanged();

private:
    void buildSources();
    void buildUpdates();
    void buildRecording();
    void buildAutomation();
    void refreshAutoApplications();
    void autoApplicationChanged(QListWidgetItem* item);
    void saveAutomationRules();
    void refreshCatalog();
    // Refreshes unless the recorder is busy or a list is open.
    void refreshWhenQuiet();

    std::unique_ptr<CaptureBackend> backend;
    Settings preferences;
    Catalog catalog;
    bool updatingUi = false;
    bool idle = true;

    QGroupBox* sourcesGroup = nullptr;
    QComboBox* sourceKindCombo = nullptr;
    QComboBox* sourceCombo = nullptr;
    QCheckBox* microphoneCheck = nullptr;
    QComboBox* microphoneCombo = nullptr;
    QCheckBox* compressionCheck = nullptr;
    QCheckBox* echoCheck = nullptr;
    QCheckBox* noiseCheck = nullptr;
    QComboBox* formatCombo = nullptr;
    QLineEdit* folderEdit = nullptr;
    QGroupBox* recordingGroup = nullptr;
    QCheckBox* separateTracksCheck = nullptr;

    Automation automationRules;
    QCheckBox* autoRecordCheck = nullptr;
    QListWidget* autoApplicationsList = nullptr;
    QLineEdit* afterCallEdit = nullptr;
};

} // namespace tb
