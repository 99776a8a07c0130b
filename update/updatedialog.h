#pragma once

#include <QDialog>
#include <QString>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;

namespace tb {

class UpdateClient;

// The user's view of the update client: check, notes, verified download and
// installation of the new package. It listens to the client for its whole
// life, so a check started elsewhere fills it as well.
class UpdateDialog : public QDialog
{
    Q_OBJECT

public:
    // canInstall says whether nothing is running that installing would cut
    // off (a recording, an export).
    UpdateDialog(UpdateClient* client, std::function<bool()> canInstall, QWidget* parent);

    void refresh();
    void render();
    void reject() override;
    void install();

    // The verified package waiting to be installed, empty until then.
    const QString& package() const { return packagePath; }

private:
    void onUpdateClicked();
    void onChecked(bool available);
    void onFailed(const QString& message);
    void onProgress(qint64 received, qint64 total);
    void onDownloaded(const QString& path);
    void refuseWhileBusy();

    UpdateClient* client;
    std::function<bool()> canInstall;
    QLabel* status = nullptr;
    QTextEdit* changes = nullptr;
    QProgressBar* progressBar = nullptr;
    QPushButton* updateButton = nullptr;
    QPushButton* checkButton = nullptr;
    QString packagePath;
    // What the package was verified as, to verify it again right before it
    // runs: the file lies in a folder that other programs can write to.
    QString packageSha256;
    qint64 packageSize = 0;
};

} // namespace tb
