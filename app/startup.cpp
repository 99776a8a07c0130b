/*
 * Takes the process from an existing application object to a running window, through steps that
 * may end it early with an exit code. Identity and translations come first, because the default
 * data folder and the parser's texts depend on them. The remote options and the source listing are
 * handled before this code creates the folder or takes the lock. What follows needs the folder,
 * then the lock inside it, and the lock is held until launchWindow returns.
 */
#include "app/startup.h"

#include "app/applicationicon.h"
#include "app/remotecommand.h"
#include "app/translations.h"
#include "app/windowlaunch.h"
#include "capture/capturebackend.h"
#include "core/metatypes.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QIcon>
#include <QLockFile>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTextStream>

#include <cstdio>

namespace tb {

namespace {

constexpr auto kName = "Tembrel";
constexpr auto kVersion = TEMBREL_VERSION;
constexpr auto kLockName = "instance.lock";
// Set by the update's installation for the new version it starts: the old
// one still holds the lock until its window has closed.
constexpr auto kHandoverVariable = "TEMBREL_UPDATE_HANDOVER";
// Used only when the handover variable is set; an ordinary start tries the lock once without
// waiting.
constexpr int kHandoverWaitMs = 10000;

// Builds the whole listing as UTF-8 and writes the bytes unconverted, so that ids and names do not
// depend on the terminal's locale.
void printSources()
{
    const std::unique_ptr<CaptureBackend> backend = makeCaptureBackend();
    const Catalog catalog = backend->catalog();
    QByteArray out;
    out += "Default: " + catalog.defaultOutput.toUtf8() + '\n';
    for (const Device& device : catalog.outputs)
        out += "Output: " + device.id.toUtf8() + " | " + device.name.toUtf8() + '\n';
    for (const Device& device : catalog.applications)
        out += "Application: " + device.id.toUtf8() + " | " + device.name.toUtf8() + '\n';
    std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
    std::fflush(stdout);
}

} // namespace

void chooseMediaBackend()
{
    // An empty value counts as not set, so it gets ffmpeg as well.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

int startApplication(const QStringList& arguments)
{
    // AppDataLocation is built from these names, so they must be set before the default folder is
    // looked up below.
    QCoreApplication::setOrganizationName(QString::fromLatin1(kName));
    QCoreApplication::setApplicationName(QString::fromLatin1(kName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kVersion));
    QGuiApplication::setDesktopFileName(QStringLiteral("tembrel"));
    QApplication::setWindowIcon(applicationIcon());
    // Must come before the parser is filled: translate() looks a text up at the moment it is
    // called.
    installTranslations();

    registerMetaTypes();

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QCoreApplication::translate("tb::Startup", "Запись созвонов и локальная библиотека аудио"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption dataDirOption(
        QStringLiteral("data-dir"),
        QCoreApplication::translate("tb::Startup", "Каталог библиотеки и служебных данных"),
        QStringLiteral("path"));
    const QCommandLineOption smokeTestOption(
        QStringLiteral("smoke-test"),
        QCoreApplication::translate("tb::Startup", "Открыть окно и завершиться через 2 секунды"));
    const QCommandLineOption listSourcesOption(
        QStringLiteral("list-sources"),
        QCoreApplication::translate("tb::Startup", "Вывести доступные источники звука"));
    parser.addOption(dataDirOption);
    parser.addOption(smokeTestOption);
    parser.addOption(listSourcesOption);
    addRemoteOptions(parser);
    // Prints and ends the process by itself for --help, --version and an unknown option.
    parser.process(arguments);

    // A value, 0 included, means the command line is already dealt with and is the exit code; an
    // empty optional lets the start go on.
    if (const std::optional<int> remoteExit = runRemoteCommandLine(parser))
        return *remoteExit;

    if (parser.isSet(listSourcesOption)) {
        printSources();
        return 0;
    }

    const QString dataDir = parser.isSet(dataDirOption)
                                ? parser.value(dataDirOption)
                                : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);

    // An existing folder counts as success here.
    if (!QDir().mkpath(dataDir)) {
        QMessageBox::critical(
            nullptr, QString::fromLatin1(kName),
            QCoreApplication::translate("tb::Startup", "Не удалось создать каталог библиотеки"));
        return 1;
    }

    // Taken out of the environment at once, so that nothing this instance
    // starts waits for a lock by mistake.
    const bool handover = qEnvironmentVariableIsSet(kHandoverVariable);
    qunsetenv(kHandoverVariable);

    QLockFile lock(QDir(dataDir).filePath(QString::fromLatin1(kLockName)));
    // With 0 a lock does not become stale by age, so an instance that has run for days keeps its
    // own. One left by a process that died is still recognised by its process id.
    lock.setStaleLockTime(0);
    if (!lock.tryLock(handover ? kHandoverWaitMs : 0)) {
        // Only a lock that another instance holds means "in use"; anything
        // else is the folder refusing the lock file.
        if (lock.error() == QLockFile::LockFailedError) {
            // Having raised the other instance's window counts as success; the message and exit
            // code 1 are for when that did not work.
            if (raiseRunningInstance(dataDir))
                return 0;
            QMessageBox::information(
                nullptr, QString::fromLatin1(kName),
                QCoreApplication::translate("tb::Startup",
                                            "Приложение уже использует эту библиотеку"));
        } else {
            QMessageBox::critical(nullptr, QString::fromLatin1(kName),
                                  QCoreApplication::translate(
                                      "tb::Startup", "Каталог библиотеки недоступен для записи"));
        }
        return 1;
    }

    return launchWindow(dataDir, parser.isSet(smokeTestOption));
}

} // namespace tb
