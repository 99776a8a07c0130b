#pragma once

#include "core/marker.h"
#include "core/recording.h"
#include "media/exportjob.h"

#include <QDialog>
#include <QList>

class QCheckBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTableView;
class QTextEdit;
class QVBoxLayout;

namespace tb {

class ActiveCall;
class JournalModel;
class Library;
class PlaybackPanel;

// The journal of calls: the library's rows with search and a day filter, the
// selected call's details and events, its player, and the actions on it —
// export, recovery of an unfinished file, rename, its folder, deletion.
class JournalWindow : public QDialog
{
    Q_OBJECT

public:
    JournalWindow(Library& library, const ActiveCall& recorder, QWidget* parent);

    // Brings the window up with a fresh listing.
    void present();
    // Brings the window up with every call listed and this one selected.
    void presentCall(const QString& id);
    // Reads the library again, keeping the selected call where it is listed.
    void refresh();
    // Follows a change of the recorder or of the selection.
    void selectionChanged();
    void stopPlayback();
    bool isExporting() const { return exportJob.isRunning(); }
    void cancelExport();

signals:
    void statusMessage(const QString& message, int timeoutMs);
    void errorReported(const QString& message);
    // An export wrote its file.
    void exported(const QString& path);

private:
    void buildActions(QVBoxLayout* layout);
    void buildExportProgress(QVBoxLayout* layout);
    void buildMarkers(QVBoxLayout* layout);
    void showMarkers(const Recording* rec);
    const Marker* selectedMarker() const;
    void renameSelectedMarker();
    void deleteSelectedMarker();
    // The second step of a recovery: the call's two sides, when it kept them.
    bool recoverTracks();
    const Recording* selected() const;
    bool isInProgress(const Recording& recording) const;
    void openSelectedFolder();
    void recoverSelected();
    void exportSelected();
    void renameSelected();
    void deleteSelected();
    void exportFinished(bool success, const QString& message);
    void showExportProgress(bool visible);

    Library& library;
    const ActiveCall& recorder;
    ExportJob exportJob;
    bool recovering = false;
    Recording recovery;
    QString recoveryTarget;
    // Set while the second step of a recovery converts the sides.
    bool recoveringTracks = false;
    QString recoveredPartial;
    QString tracksRecoverySource;
    QList<Marker> markers;
    QString exportTarget;

    QLineEdit* searchEdit = nullptr;
    QCheckBox* dateCheck = nullptr;
    QDateEdit* dateEdit = nullptr;
    JournalModel* model = nullptr;
    QTableView* table = nullptr;
    QPushButton* exportButton = nullptr;
    QPushButton* recoverButton = nullptr;
    QPushButton* renameButton = nullptr;
    QPushButton* openFolderButton = nullptr;
    QPushButton* deleteButton = nullptr;
    PlaybackPanel* playback = nullptr;
    QProgressBar* exportProgress = nullptr;
    QPushButton* cancelExportButton = nullptr;
    QLabel* exportResult = nullptr;
    QTextEdit* detailsView = nullptr;
    QWidget* markersPanel = nullptr;
    QListWidget* markerList = nullptr;
    QPushButton* renameMarkerButton = nullptr;
    QPushButton* deleteMarkerButton = nullptr;
};

} // namespace tb
