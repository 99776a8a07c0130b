/*
 * Clicks through UpdateDialog against a client that fetches from a local server, and checks its
 * texts, its buttons and what an installation leaves on disk. The install tests skip the network:
 * they emit the client's downloaded signal with the path of a shell script that records how it was
 * started. Message boxes open during a click, so a MessageBoxCloser and its answers must be ready
 * before it. XDG_DATA_HOME has to name a scratch folder, because cleanup() deletes the
 * applications and icons folders below it.
 */
#include "tests/support/messageboxcloser.h"
#include "tests/update/updatefixture.h"
#include "update/updateclient.h"
#include "update/updatedialog.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <vector>

using namespace tb;
using test::HttpServer;
using test::MessageBoxCloser;
using test::UpdateFixture;

namespace {

constexpr int kDeadlineMs = 10000;
constexpr int kSilenceMs = 500;

// The same text refuses a download and an installation.
const QString kBusyText = QStringLiteral("Сначала завершите запись и экспорт аудио.");

// Records how it was started (its own path, its arguments, its environment)
// and exits, in place of a real package.
QByteArray standInScript(const QString& recordDir)
{
    // Each run takes the first free number, so the start by the dialog becomes run1 and a later
    // one run2. The arguments are written to a .tmp file and renamed last: once run1.args exists,
    // it is complete and run1.env is already there. The folder is put between single quotes, so
    // its path must not contain one. Only %1 is replaced by arg(); the %s of printf stays.
    return QStringLiteral(
               "#!/bin/sh\n"
               "out='%1'\n"
               "n=1\n"
               "while [ -e \"$out/run$n.args\" ]; do n=$((n+1)); done\n"
               "env > \"$out/run$n.env\"\n"
               "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }"
               " > \"$out/run$n.tmp\"\n"
               "mv \"$out/run$n.tmp\" \"$out/run$n.args\"\n")
        .arg(recordDir)
        .toUtf8();
}

QStringList readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // Text that ends in a newline splits into one empty piece too many: "a\nb\n" gives a, b and an
    // empty string. Only that last piece is dropped, so empty lines in the middle still count.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

class UpdateDialogTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<UpdateFixture> fixture;
    // Owns the dialog as its Qt parent, which is why the dialog itself is a plain pointer.
    std::unique_ptr<QWidget> window;
    UpdateDialog* dialog = nullptr;
    // The dialog reads this through the callback given in init(), so a test can change it at any
    // time before a click.
    bool busy = false;

    template <typename T> T* child(const QString& name) { return dialog->findChild<T*>(name); }
    // Finds a button by its exact text and returns null when there is none, so a changed label
    // shows up here.
    QPushButton* button(const QString& text)
    {
        for (QPushButton* candidate : dialog->findChildren<QPushButton*>()) {
            if (candidate->text() == text)
                return candidate;
        }
        return nullptr;
    }
    // The status label has no name to search for, so it is taken as the second label in the
    // dialog. initialState() checks that there are exactly two; a label added before it would
    // break the tests that use this.
    QLabel* status() { return dialog->findChildren<QLabel*>().value(1); }
    QPushButton* updateButton() { return child<QPushButton>("downloadUpdate"); }
    QPushButton* checkButton() { return child<QPushButton>("checkUpdates"); }
    QProgressBar* progressBar() { return dialog->findChild<QProgressBar*>(); }

    // True means that the check finished, whether or not it found an update. A failed check emits
    // no checked signal and runs into the deadline.
    bool refreshAndWait()
    {
        QSignalSpy checked(fixture->client.get(), &UpdateClient::checked);
        dialog->refresh();
        return checked.wait(kDeadlineMs);
    }

    QString updatesFolder() const
    {
        // The location depends on the organisation and application names that main() sets.
        return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/updates";
    }

    // A stand-in package at `path`, not yet executable, recording into
    // `records`.
    static bool makeStandIn(const QString& path, const QString& records)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(standInScript(records));
        file.close();
        // The execute bit is left off on purpose: installStartsPackage() expects the dialog to set
        // it, and installAnsweredNo() expects it to stay off.
        return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }

private slots:
    void init()
    {
        // One test object serves all test functions, so a value left by the last one has to be
        // cleared.
        busy = false;
        fixture = std::make_unique<UpdateFixture>();
        QVERIFY(fixture->start());
        window = std::make_unique<QWidget>();
        // The callback answers whether the dialog may go ahead, hence the negation.
        dialog = new UpdateDialog(
            fixture->client.get(), [this] { return !busy; }, window.get());
        window->show();
        dialog->show();
    }

    void cleanup()
    {
        // The window goes first and deletes the dialog with it, while the client that the dialog
        // uses still exists.
        window.reset();
        dialog = nullptr;
        fixture.reset();
        // Packages, menu entries and icons lie outside the fixture. Left in place, they would
        // break the tests that expect no tembrel.desktop.
        QDir(updatesFolder()).removeRecursively();
        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        QDir(data + "/applications").removeRecursively();
        QDir(data + "/icons").removeRecursively();
    }

    void initialState()
    {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Обновления Tembrel"));
        QCOMPARE(dialog->objectName(), QStringLiteral("updateDialog"));
        QCOMPARE(dialog->size(), QSize(620, 500));
        const QList<QLabel*> labels = dialog->findChildren<QLabel*>();
        // status() relies on this number and on the order of the labels.
        QCOMPARE(labels.size(), 2);
        QCOMPARE(labels.at(0)->text(), QStringLiteral("Установленная версия: " TEMBREL_VERSION));
        QCOMPARE(status()->text(), QStringLiteral("Проверьте наличие новой версии"));
        QVERIFY(status()->wordWrap());
        auto* changes = child<QTextEdit>("updateChanges");
        QVERIFY(changes && changes->isReadOnly());
        QVERIFY(!progressBar()->isVisible());
        QCOMPARE(checkButton()->text(), QStringLiteral("Проверить обновления"));
        QCOMPARE(updateButton()->text(), QStringLiteral("Обновить"));
        QVERIFY(!updateButton()->isVisible());
        QVERIFY(button("Закрыть"));
    }

    void updateFound_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("megabytes");
        // The text is the size divided by 1048576 with one decimal: 1572864 gives 1.5 and 99929293
        // gives 95.3. The 2 GiB row is one more than a signed 32-bit integer holds, so narrowing
        // the size on the way would show.
        QTest::newRow("1 MiB") << qint64(1048576) << "1.0";
        QTest::newRow("1.5 MiB") << qint64(1572864) << "1.5";
        QTest::newRow("95.3 MiB") << qint64(99929293) << "95.3";
        QTest::newRow("2 GiB") << qint64(2147483648LL) << "2048.0";
        QTest::newRow("1 byte") << qint64(1) << "0.0";
    }

    void updateFound()
    {
        QFETCH(qint64, size);
        QFETCH(QString, megabytes);
        // The size in the manifest need not match the one byte served, because nothing is
        // downloaded here.
        fixture->publish("x", size);
        QSignalSpy checked(fixture->client.get(), &UpdateClient::checked);
        QTest::mouseClick(checkButton(), Qt::LeftButton);
        // No event loop has run since the click, so this is the state that the click alone sets,
        // before an answer can arrive.
        QVERIFY(!checkButton()->isEnabled());
        QCOMPARE(status()->text(), QStringLiteral("Проверяем обновления…"));
        QVERIFY(checked.wait(kDeadlineMs));
        QVERIFY(checkButton()->isEnabled());
        QCOMPARE(status()->text(), "Доступна версия 0.2.0 · пакет " + megabytes + " МБ");
        QCOMPARE(child<QTextEdit>("updateChanges")->toPlainText(),
                 QStringLiteral("Версия 0.2.0\n• Первое\n• Второе\n\n"));
        QVERIFY(updateButton()->isVisible() && updateButton()->isEnabled());
        QCOMPARE(updateButton()->text(), QStringLiteral("Обновить"));
    }

    void upToDateAfterAnUpdate()
    {
        fixture->publish("x");
        QVERIFY(refreshAndWait());
        // The first round has to show an update, or the hidden button and the empty text below
        // would prove nothing.
        QVERIFY(updateButton()->isVisible());
        fixture->serveManifest(R"({"schema":1,"releases":[]})");
        QVERIFY(refreshAndWait());
        QCOMPARE(status()->text(), QStringLiteral("Установлена актуальная версия"));
        QVERIFY(!updateButton()->isVisible());
        QVERIFY(child<QTextEdit>("updateChanges")->toPlainText().isEmpty());
    }

    void checkStartedElsewhereFillsDialog()
    {
        // The window's start-up check runs on the client, not the dialog.
        dialog->hide();
        fixture->publish("x");
        QSignalSpy checked(fixture->client.get(), &UpdateClient::checked);
        fixture->client->check();
        QVERIFY(checked.wait(kDeadlineMs));
        QVERIFY(status()->text().startsWith(QStringLiteral("Доступна версия 0.2.0")));
        // isVisible() is false for every child of a hidden dialog. isHidden() tells whether the
        // button itself was hidden, which is what counts when the dialog is opened later.
        QVERIFY(!updateButton()->isHidden());
    }

    void failureShown()
    {
        fixture->server.setRoute(UpdateFixture::kManifestPath, {404, {}, {}, true, -1, -1, 0});
        QSignalSpy failed(fixture->client.get(), &UpdateClient::failed);
        dialog->refresh();
        QVERIFY(failed.wait(kDeadlineMs));
        // The dialog shows the client's message unchanged.
        QCOMPARE(status()->text(), failed.first().first().toString());
        QVERIFY(status()->text().startsWith(QStringLiteral("Не удалось проверить обновления: ")));
        QVERIFY(checkButton()->isEnabled());
        QVERIFY(!progressBar()->isVisible());
    }

    void downloadThenReady()
    {
        const QByteArray package(400000, 'p');
        fixture->publish(package);
        QVERIFY(refreshAndWait());
        QSignalSpy downloaded(fixture->client.get(), &UpdateClient::downloaded);
        QTest::mouseClick(updateButton(), Qt::LeftButton);
        // These checks follow the click directly, while the download has only begun; the wait
        // below lets it run.
        QCOMPARE(status()->text(), QStringLiteral("Скачиваем и проверяем пакет обновления…"));
        QVERIFY(!updateButton()->isEnabled() && !checkButton()->isEnabled());
        QVERIFY(progressBar()->isVisible());
        QCOMPARE(progressBar()->minimum(), 0);
        QCOMPARE(progressBar()->maximum(), 100);
        QVERIFY(downloaded.wait(kDeadlineMs));
        const QString expected = updatesFolder() + "/" + UpdateFixture::kFileName;
        QCOMPARE(downloaded.first().first().toString(), expected);
        // The dialog remembers the path from the signal, and a set package turns the same button
        // from downloading to installing.
        QCOMPARE(dialog->package(), expected);
        QCOMPARE(updateButton()->text(), QStringLiteral("Установить…"));
        QVERIFY(updateButton()->isEnabled() && checkButton()->isEnabled());
        QVERIFY(!progressBar()->isVisible());
        QCOMPARE(status()->text(),
                 QStringLiteral("Пакет проверен. Нажмите «Установить», чтобы запустить новую "
                                "версию и обновить ярлык приложения."));
        // A new check forgets the package: only a just-verified one installs.
        QVERIFY(refreshAndWait());
        QVERIFY(dialog->package().isEmpty());
        QCOMPARE(updateButton()->text(), QStringLiteral("Обновить"));
    }

    void downloadRefusedWhileBusy()
    {
        fixture->publish("x");
        QVERIFY(refreshAndWait());
        busy = true;
        MessageBoxCloser closer;
        QTest::mouseClick(updateButton(), Qt::LeftButton);
        QCOMPARE(closer.boxes.size(), 1);
        QCOMPARE(closer.boxes.first().title, QStringLiteral("Обновление"));
        QCOMPARE(closer.boxes.first().text, kBusyText);
        QCOMPARE(closer.boxes.first().icon, QMessageBox::Information);
        // The refusal comes before the client is asked, so no request goes out and the button
        // stays usable for another try.
        QCOMPARE(fixture->server.requestCount(UpdateFixture::kPackagePath), 0);
        QVERIFY(!fixture->client->busy());
        QVERIFY(updateButton()->isEnabled());
    }

    void closeDuringDownloadThenAgain()
    {
        const QByteArray package(700000, 'q');
        fixture->publish(package);
        // 300000 of 700000 bytes arrive and then nothing more, so the download is still running
        // when the dialog is closed.
        fixture->server.setRoute(UpdateFixture::kPackagePath,
                                 {200, package, {}, true, -1, 300000, 0});
        QVERIFY(refreshAndWait());
        QSignalSpy failed(fixture->client.get(), &UpdateClient::failed);
        QSignalSpy downloaded(fixture->client.get(), &UpdateClient::downloaded);
        QTest::mouseClick(updateButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(fixture->server.requestCount(UpdateFixture::kPackagePath), 1,
                                  kDeadlineMs);
        // The check button is disabled, and a refresh while busy is ignored.
        dialog->refresh();
        // The one request is from refreshAndWait(); the ignored refresh must not add another.
        QCOMPARE(fixture->server.requestCount(UpdateFixture::kManifestPath), 1);
        QCOMPARE(status()->text(), QStringLiteral("Скачиваем и проверяем пакет обновления…"));

        QTest::mouseClick(button("Закрыть"), Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        // Closing the dialog also cancels the download, so the client is idle at once and no
        // signal may follow.
        QVERIFY(!fixture->client->busy());
        QVERIFY(!failed.wait(kSilenceMs));
        QCOMPARE(downloaded.count(), 0);

        dialog->show();
        // The release found earlier is still known, so the reopened dialog offers the download
        // again without a new check.
        QCOMPARE(updateButton()->text(), QStringLiteral("Обновить"));
        QVERIFY(updateButton()->isEnabled() && checkButton()->isEnabled());
        QVERIFY(!progressBar()->isVisible());
        fixture->server.setRoute(UpdateFixture::kPackagePath, {200, package, {}, true, -1, -1, 0});
        QTest::mouseClick(updateButton(), Qt::LeftButton);
        QVERIFY(downloaded.wait(kDeadlineMs));
        // One request from the cancelled download and one from this one: it starts afresh.
        QCOMPARE(fixture->server.requestCount(UpdateFixture::kPackagePath), 2);
    }

    void installStartsPackage()
    {
        QTemporaryDir records;
        QTemporaryDir packages;
        QVERIFY(records.isValid() && packages.isValid());
        // The folder name holds a space and characters with a special meaning in a desktop entry's
        // Exec line: the double quote, dollar sign, backtick, percent sign and backslash. A path
        // that is not escaped properly would not survive the launch below.
        const QString path =
            packages.path() + "/pkg \"q\" $x `b` 50% a\\b/" + UpdateFixture::kFileName;
        QVERIFY(makeStandIn(path, records.path()));
        // Stands in for a finished download: to the dialog this is the path of a verified package.
        emit fixture->client->downloaded(path);
        QCOMPARE(dialog->package(), path);

        // The AppImage runtime sets the last three, and the others can lead a program to another
        // version's libraries and plugins. The new version must not inherit them.
        const char* const dropped[] = {
            "LD_LIBRARY_PATH", "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH",
            "APPIMAGE",        "APPDIR",         "OWD"};
        for (const char* name : dropped)
            qputenv(name, "/nonexistent-tembrel-test");
        // Shows that the rest of the environment is passed on, so emptying it altogether would not
        // pass.
        qputenv("TB_TEST_MARKER", "kept");

        MessageBoxCloser closer;
        closer.queueAnswer(QMessageBox::Yes);
        QTest::mouseClick(updateButton(), Qt::LeftButton);
        // Takes the false paths out of the test's own environment again, before it starts other
        // programs such as gio.
        for (const char* name : dropped)
            qunsetenv(name);

        QCOMPARE(closer.boxes.size(), 1);
        QCOMPARE(closer.boxes.first().title, QStringLiteral("Установить обновление"));
        QCOMPARE(closer.boxes.first().text,
                 QStringLiteral("Закрыть текущую версию и запустить обновлённую? Записи и "
                                "настройки сохранятся."));

        // The test has no handle on the started process, so it polls for the record file. The
        // script creates that under its final name last, so both records can be read from then on.
        const QString run1 = records.path() + "/run1.args";
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(run1), kDeadlineMs);
        QStringList expected{path, "--appimage-extract-and-run"};
        // main() reads the same variable and adds the option to the application's arguments, so
        // the new version must receive it as well.
        const QByteArray dataDir = qgetenv("TEMBREL_TEST_DATA_DIR");
        if (!dataDir.isNull())
            expected << "--data-dir" << QString::fromLocal8Bit(dataDir);
        QCOMPARE(readLines(run1), expected);
        // makeStandIn() left this bit off, so the dialog must have set it before the start.
        QVERIFY(QFile::permissions(path) & QFile::ExeOwner);

        const QStringList environment = readLines(records.path() + "/run1.env");
        QVERIFY(environment.contains("TB_TEST_MARKER=kept"));
        for (const char* name : dropped) {
            // The equals sign makes the match exact, so another variable that merely begins with
            // the same letters does not count.
            for (const QString& line : environment)
                QVERIFY2(!line.startsWith(QLatin1String(name) + "="), qPrintable(line));
        }

        // Every top-level window is asked to close.
        QVERIFY(!window->isVisible());
        QVERIFY(!dialog->isVisible());

        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        // Makes sure that the files checked below, and deleted by cleanup(), lie in the data
        // folder given to the test run.
        QCOMPARE(data, qEnvironmentVariable("XDG_DATA_HOME"));
        QFile icon(data + "/icons/hicolor/512x512/apps/tembrel.png");
        QFile builtIn(":/app-icon.png");
        QVERIFY(icon.open(QIODevice::ReadOnly) && builtIn.open(QIODevice::ReadOnly));
        QCOMPARE(icon.readAll(), builtIn.readAll());

        const QString entry = data + "/applications/tembrel.desktop";
        // Two layers of escaping add up. Quoting an Exec argument puts a backslash before a quote,
        // dollar sign, backtick or backslash, and the entry's string format then doubles each
        // backslash. A dollar sign thus has two backslashes before it in the file, and one
        // backslash becomes four. The percent sign is doubled because a single one starts a field
        // code.
        const QString escaped = packages.path() +
                                "/pkg \\\\\"q\\\\\" \\\\$x \\\\`b\\\\` 50%% "
                                "a\\\\\\\\b/" +
                                UpdateFixture::kFileName;
        // The entry removes the three path variables through env -u, so a start from the menu is
        // free of them too. It does not carry a --data-dir option, even when the running version
        // was given one.
        QCOMPARE(readLines(entry),
                 QStringList({"[Desktop Entry]", "Type=Application", "Name=Tembrel",
                              "Exec=/usr/bin/env -u LD_LIBRARY_PATH -u QT_PLUGIN_PATH -u "
                              "QT_QPA_PLATFORM_PLUGIN_PATH \"" +
                                  escaped + "\" --appimage-extract-and-run",
                              "Icon=tembrel", "Categories=AudioVideo;Audio;Recorder;",
                              "Terminal=false"}));

        // A real desktop-entry reader turns the Exec line back into the path.
        QProcess gio;
        gio.start("gio", {"launch", entry});
        QVERIFY(gio.waitForFinished(kDeadlineMs));
        QVERIFY2(gio.exitCode() == 0, gio.readAllStandardError().constData());
        const QString run2 = records.path() + "/run2.args";
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(run2), kDeadlineMs);
        // run1.args exists already, so the second start records itself as run2. Its first line is
        // the path after gio has undone the escaping, which must equal the original.
        QCOMPARE(readLines(run2), QStringList({path, "--appimage-extract-and-run"}));
        const QStringList launchedEnvironment = readLines(records.path() + "/run2.env");
        for (const QString& line : launchedEnvironment)
            QVERIFY2(!line.startsWith("LD_LIBRARY_PATH="), qPrintable(line));
    }

    void installAnsweredNo()
    {
        QTemporaryDir records;
        QVERIFY(records.isValid());
        const QString path = records.path() + "/pkg/" + UpdateFixture::kFileName;
        QVERIFY(makeStandIn(path, records.path()));
        emit fixture->client->downloaded(path);
        MessageBoxCloser closer;
        closer.queueAnswer(QMessageBox::No);
        QTest::mouseClick(updateButton(), Qt::LeftButton);
        QCOMPARE(closer.boxes.size(), 1);
        QCOMPARE(dialog->package(), path);
        // Declining keeps the package, so the user can install it later without another download.
        QCOMPARE(updateButton()->text(), QStringLiteral("Установить…"));
        QVERIFY(window->isVisible() && dialog->isVisible());
        // The file is made executable only after the user agrees.
        QVERIFY(!(QFile::permissions(path) & QFile::ExeOwner));
        QVERIFY(
            !QFile::exists(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                           "/applications/tembrel.desktop"));
        // The absence of a start can only be shown by waiting, so this must run into its time
        // limit.
        QVERIFY(!QTest::qWaitFor([&] { return QFile::exists(records.path() + "/run1.args"); },
                                 kSilenceMs));
    }

    void installRefusedWhileBusy()
    {
        QTemporaryDir records;
        QVERIFY(records.isValid());
        const QString path = records.path() + "/pkg/" + UpdateFixture::kFileName;
        QVERIFY(makeStandIn(path, records.path()));
        emit fixture->client->downloaded(path);
        // Set after the package is ready: the dialog has to ask the callback again at
        // installation, not just before the download.
        busy = true;
        MessageBoxCloser closer;
        QTest::mouseClick(updateButton(), Qt::LeftButton);
        // The single box is the refusal. The question about closing the current version must not
        // appear, and no answer is queued for it.
        QCOMPARE(closer.boxes.size(), 1);
        QCOMPARE(closer.boxes.first().title, QStringLiteral("Обновление"));
        QCOMPARE(closer.boxes.first().text, kBusyText);
        QCOMPARE(dialog->package(), path);
        QVERIFY(window->isVisible() && dialog->isVisible());
        QVERIFY(!QTest::qWaitFor([&] { return QFile::exists(records.path() + "/run1.args"); },
                                 kSilenceMs));
    }

    void installCannotStart()
    {
        // The test does not create this folder, so the package is missing and its start fails.
        const QString path =
            QDir::tempPath() + "/no-such-folder-tembrel/" + UpdateFixture::kFileName;
        emit fixture->client->downloaded(path);
        MessageBoxCloser closer;
        closer.queueAnswer(QMessageBox::Yes);
        QTest::mouseClick(updateButton(), Qt::LeftButton);
        // The first box is the question, answered with Yes, and the second reports the failure.
        QCOMPARE(closer.boxes.size(), 2);
        QCOMPARE(closer.boxes.at(1).title, QStringLiteral("Обновление"));
        QCOMPARE(closer.boxes.at(1).text,
                 "Не удалось запустить новую версию. Пакет сохранён: " + path);
        QCOMPARE(closer.boxes.at(1).icon, QMessageBox::Warning);
        // With no new version running, the current one has to stay open.
        QVERIFY(window->isVisible() && dialog->isVisible());
        // The menu entry is written only once the start has succeeded; otherwise it would point to
        // a package that does not run.
        QVERIFY(
            !QFile::exists(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                           "/applications/tembrel.desktop"));
    }
};

// The application's argument list is what install() passes on, so the
// "--data-dir" case puts the option there before QtTest sees the rest.
int main(int argc, char** argv)
{
    // QApplication keeps using the argument list, so this vector, option, dataDir and appArgc must
    // all outlive app. They are declared before it and so are destroyed after it.
    std::vector<char*> appArguments(argv, argv + argc);
    QByteArray dataDir = qgetenv("TEMBREL_TEST_DATA_DIR");
    char option[] = "--data-dir";
    if (!dataDir.isNull()) {
        appArguments.push_back(option);
        appArguments.push_back(dataDir.data());
    }
    int appArgc = int(appArguments.size());
    // The list ends with a null pointer, as argv does. It is added after the count is taken, so it
    // is not counted as an argument.
    appArguments.push_back(nullptr);
    QApplication app(appArgc, appArguments.data());
    // These names form part of the path that updatesFolder() returns, so they must be set before
    // the first test asks for it.
    QCoreApplication::setOrganizationName("Tembrel");
    QCoreApplication::setApplicationName("Tembrel");
    // install() closes every window; the test outlives that.
    app.setQuitOnLastWindowClosed(false);
    UpdateDialogTest test;
    // QtTest gets the original arguments, because it stops at an option it does not know, such as
    // --data-dir.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_updatedialog.moc"
