/*
 * Shows the update window and carries the user from check to download to installation. The buttons
 * call the client, and the client's signals come back into handlers that set the buttons, progress
 * bar and status text. Whether packagePath is empty decides what the update button does: empty
 * means download, filled means install the package stored there. Installing checks the file once
 * more, starts it as a separate process, renews the desktop entry and closes this program's
 * windows.
 */
#include "update/updatedialog.h"

#include "update/updateclient.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextEdit>
#include <QVBoxLayout>

namespace tb {

namespace {

constexpr auto kProgramVersion = TEMBREL_VERSION;
constexpr int kInitialWidth = 620;
constexpr int kInitialHeight = 500;
constexpr double kBytesPerMegabyte = 1048576.0;
constexpr auto kIconResource = ":/app-icon.png";
constexpr auto kDataDirOption = "--data-dir";
constexpr auto kExtractAndRun = "--appimage-extract-and-run";
constexpr auto kHandoverVariable = "TEMBREL_UPDATE_HANDOVER";

// The package must not inherit what a running AppImage or Qt set up for the
// old version's bundled libraries and plug-ins.
constexpr const char* kDroppedVariables[] = {
    "LD_LIBRARY_PATH", "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH",
    "APPIMAGE",        "APPDIR",         "OWD"};

QString updateText()
{
    return UpdateDialog::tr("Обновить");
}

QString installText()
{
    return UpdateDialog::tr("Установить…");
}

QString busyTitle()
{
    return UpdateDialog::tr("Обновление");
}

QString busyText()
{
    return UpdateDialog::tr("Сначала завершите запись и экспорт аудио.");
}

// Quotes a path for an Exec key inside double quotes: field codes first,
// then the Exec quoting rules, then the key file's own backslash escaping.
QString execValue(QString path)
{
    path.replace(QLatin1String("%"), QLatin1String("%%"));
    // Has to precede the three replacements below, or the backslashes they add would be doubled
    // here as well.
    path.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    path.replace(QLatin1String("\""), QLatin1String("\\\""));
    path.replace(QLatin1String("`"), QLatin1String("\\`"));
    path.replace(QLatin1String("$"), QLatin1String("\\$"));
    // This second doubling covers the added backslashes too: a "$" has become "\$" and is now
    // written as "\\$", which a key file reader turns back into "\$".
    path.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    // A raw line break would end the value and start a line of its own in
    // the entry; the key file format has escapes for these.
    path.replace(QLatin1String("\n"), QLatin1String("\\n"));
    path.replace(QLatin1String("\r"), QLatin1String("\\r"));
    return path;
}

// Builds the new version's arguments: the extract-and-run switch, then the data directory if this
// run was given one. Other arguments are not passed on. The first occurrence wins, and a bare
// option at the end without a value is dropped.
QStringList packageArguments()
{
    QStringList result{QString::fromLatin1(kExtractAndRun)};
    const QStringList arguments = QCoreApplication::arguments();
    const QString option = QString::fromLatin1(kDataDirOption);
    const QString joined = option + QLatin1Char('=');
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments.at(i) == option) {
            if (i + 1 < arguments.size())
                result << option << arguments.at(i + 1);
            break;
        }
        // The joined form is passed on as two arguments too, so the new
        // version opens the same library whichever form was used.
        if (arguments.at(i).startsWith(joined)) {
            result << option << arguments.at(i).mid(joined.size());
            break;
        }
    }
    return result;
}

// Compares the size before hashing, which spares reading a file of the wrong length. The hash is
// fed from the device in pieces, so a large package is not loaded into memory as a whole, and an
// empty expected hash never matches.
bool matches(const QString& path, qint64 size, const QString& sha256)
{
    QFile file(path);
    if (sha256.isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() != size)
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return hash.addData(&file) && hash.result().toHex() == sha256.toLatin1();
}

// Puts an icon and a menu entry into the user's own data directory. Errors are not reported; when
// install() calls this, the new version has already been started.
void integrateWithDesktop(const QString& packagePath)
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString applications = data + QStringLiteral("/applications");
    const QString icons = data + QStringLiteral("/icons/hicolor/512x512/apps");
    QDir().mkpath(applications);
    QDir().mkpath(icons);

    const QString icon = icons + QStringLiteral("/tembrel.png");
    // QFile::copy() refuses to overwrite, so an icon from an earlier installation would stay
    // without this.
    QFile::remove(icon);
    QFile::copy(QString::fromLatin1(kIconResource), icon);

    QSaveFile entry(applications + QStringLiteral("/tembrel.desktop"));
    if (!entry.open(QIODevice::WriteOnly))
        return;
    // Icon names tembrel.png without its extension, as icon themes look it up. The path sits in
    // double quotes, the context execValue() escapes for.
    const QString text =
        QStringLiteral("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Tembrel\n"
                       "Exec=/usr/bin/env -u LD_LIBRARY_PATH -u QT_PLUGIN_PATH -u "
                       "QT_QPA_PLATFORM_PLUGIN_PATH \"%1\" --appimage-extract-and-run\n"
                       "Icon=tembrel\n"
                       "Categories=AudioVideo;Audio;Recorder;\n"
                       "Terminal=false\n")
            .arg(execValue(packagePath));
    entry.write(text.toUtf8());
    entry.commit();
}

} // namespace

// The client is not owned and has to outlive the dialog's use, as closing the dialog calls it.
// installAllowed is called without a test, so it must hold a function.
UpdateDialog::UpdateDialog(UpdateClient* updateClient, std::function<bool()> installAllowed,
                           QWidget* parent)
    : QDialog(parent), client(updateClient), canInstall(std::move(installAllowed))
{
    setWindowTitle(tr("Обновления Tembrel"));
    setObjectName(QStringLiteral("updateDialog"));
    resize(kInitialWidth, kInitialHeight);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(
        new QLabel(tr("Установленная версия: %1").arg(QString::fromLatin1(kProgramVersion)), this));

    status = new QLabel(tr("Проверьте наличие новой версии"), this);
    status->setWordWrap(true);
    layout->addWidget(status);

    changes = new QTextEdit(this);
    changes->setObjectName(QStringLiteral("updateChanges"));
    changes->setReadOnly(true);
    layout->addWidget(changes, 1);

    progressBar = new QProgressBar(this);
    progressBar->hide();
    layout->addWidget(progressBar);

    auto* buttons = new QHBoxLayout;
    checkButton = new QPushButton(tr("Проверить обновления"), this);
    checkButton->setObjectName(QStringLiteral("checkUpdates"));
    updateButton = new QPushButton(updateText(), this);
    updateButton->setObjectName(QStringLiteral("downloadUpdate"));
    updateButton->hide();
    auto* closeButton = new QPushButton(tr("Закрыть"), this);
    buttons->addWidget(checkButton);
    buttons->addWidget(updateButton);
    buttons->addWidget(closeButton);
    layout->addLayout(buttons);

    connect(closeButton, &QPushButton::clicked, this, &UpdateDialog::reject);
    connect(checkButton, &QPushButton::clicked, this, &UpdateDialog::refresh);
    connect(updateButton, &QPushButton::clicked, this, &UpdateDialog::onUpdateClicked);
    connect(client, &UpdateClient::checked, this, &UpdateDialog::onChecked);
    connect(client, &UpdateClient::failed, this, &UpdateDialog::onFailed);
    connect(client, &UpdateClient::progress, this, &UpdateDialog::onProgress);
    connect(client, &UpdateClient::downloaded, this, &UpdateDialog::onDownloaded);
}

void UpdateDialog::refresh()
{
    if (client->busy())
        return;
    packagePath.clear();
    changes->clear();
    updateButton->hide();
    updateButton->setText(updateText());
    checkButton->setEnabled(false);
    status->setText(tr("Проверяем обновления…"));
    client->check();
}

// Redraws the offer from the client's current information, for onChecked() and after install()
// rejects a changed file. Without an offer the status text is left to the caller.
void UpdateDialog::render()
{
    const UpdateInfo& info = client->available();
    updateButton->setVisible(!info.version.isEmpty());
    updateButton->setEnabled(true);
    updateButton->setText(updateText());
    changes->setPlainText(info.notes);
    if (info.version.isEmpty())
        return;
    // QString::number never groups digits and always writes a point.
    const QString megabytes = QString::number(double(info.size) / kBytesPerMegabyte, 'f', 1);
    status->setText(tr("Доступна версия %1 · пакет %2 МБ").arg(info.version, megabytes));
}

// cancel() ends a request silently, so no handler will restore the controls and it has to happen
// here. packagePath stays, so a finished download can still be installed when the window is shown
// again.
void UpdateDialog::reject()
{
    client->cancel();
    checkButton->setEnabled(true);
    progressBar->hide();
    updateButton->setEnabled(true);
    QDialog::reject();
}

void UpdateDialog::refuseWhileBusy()
{
    QMessageBox::information(this, busyTitle(), busyText(), QMessageBox::Ok);
}

void UpdateDialog::onUpdateClicked()
{
    if (!packagePath.isEmpty()) {
        install();
        return;
    }
    // Asked before the transfer as well as in install(), because the answer can change in between.
    if (!canInstall()) {
        refuseWhileBusy();
        return;
    }
    // Set before download() is called, because a folder or file error emits failed from inside
    // that call, and onFailed() must have the last word on the controls.
    updateButton->setEnabled(false);
    checkButton->setEnabled(false);
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    progressBar->show();
    status->setText(tr("Скачиваем и проверяем пакет обновления…"));
    // Deliberately not below --data-dir: packages belong to the user, not to
    // one library.
    client->download(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
                     QStringLiteral("/updates"));
}

void UpdateDialog::onChecked(bool available)
{
    checkButton->setEnabled(true);
    progressBar->hide();
    packagePath.clear();
    render();
    if (!available)
        status->setText(tr("Установлена актуальная версия"));
}

// Serves failed checks and failed downloads alike. After a failed check the update button is
// enabled but stays hidden, as refresh() left it.
void UpdateDialog::onFailed(const QString& message)
{
    checkButton->setEnabled(true);
    updateButton->setEnabled(true);
    progressBar->hide();
    status->setText(message);
}

void UpdateDialog::onProgress(qint64 received, qint64 total)
{
    // Multiplies in 64 bits before dividing: 52428800 of 104857600 gives 50, whereas a 32-bit
    // product would overflow.
    progressBar->setValue(total > 0 ? int(received * 100 / total) : 0);
}

void UpdateDialog::onDownloaded(const QString& path)
{
    packagePath = path;
    // Copied now, so install() compares the file with the values it was downloaded under, even if
    // the client's information is replaced later.
    packageSha256 = client->available().sha256;
    packageSize = client->available().size;
    checkButton->setEnabled(true);
    updateButton->setEnabled(true);
    updateButton->setText(installText());
    progressBar->hide();
    status->setText(tr("Пакет проверен. Нажмите «Установить», чтобы запустить новую "
                       "версию и обновить ярлык приложения."));
}

void UpdateDialog::install()
{
    if (!canInstall()) {
        refuseWhileBusy();
        return;
    }
    if (QMessageBox::question(this, tr("Установить обновление"),
                              tr("Закрыть текущую версию и запустить обновлённую? "
                                 "Записи и настройки сохранятся."),
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;

    // Comes after the question, so a file changed while the message box was open is noticed as
    // well. On a mismatch the file is deleted and render() offers the download again.
    if (!matches(packagePath, packageSize, packageSha256)) {
        QFile::remove(packagePath);
        packagePath.clear();
        render();
        QMessageBox::warning(this, busyTitle(),
                             tr("Пакет обновления изменился после проверки и не будет "
                                "запущен. Скачайте обновление заново."),
                             QMessageBox::Ok);
        return;
    }

    // A freshly saved download has no execute permission, without which it cannot be started.
    QFile::setPermissions(packagePath, QFile::permissions(packagePath) | QFileDevice::ExeOwner);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : kDroppedVariables)
        environment.remove(QString::fromLatin1(name));
    // This instance keeps its lock until its window has closed; the new one
    // waits for it instead of refusing to start.
    environment.insert(QString::fromLatin1(kHandoverVariable), QStringLiteral("1"));

    QProcess process;
    process.setProgram(packagePath);
    process.setArguments(packageArguments());
    process.setProcessEnvironment(environment);
    // Detached, so the new version survives the end of this one. If the start fails, the windows
    // stay open and the menu entry is left untouched.
    if (!process.startDetached()) {
        QMessageBox::warning(this, busyTitle(),
                             tr("Не удалось запустить новую версию. Пакет сохранён: ") +
                                 packagePath,
                             QMessageBox::Ok);
        return;
    }

    integrateWithDesktop(packagePath);
    // Goes through the windows' ordinary close handling, where a window can still refuse.
    QApplication::closeAllWindows();
}

} // namespace tb
