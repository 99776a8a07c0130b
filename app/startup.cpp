#include "app/startup.h"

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

int startApplication(const QStringList& arguments)
{
    QCoreApplication::setOrganizationName(QString::fromLatin1(kName));
    QCoreApplication::setApplicationName(QString::fromLatin1(kName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kVersion));
    QGuiApplication::setDesktopFileName(QStringLiteral("tembrel"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app-icon.png")));
    installQtTranslations();

    registerMetaTypes();

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Запись созвонов и локальная библиотека аудио"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption dataDirOption(QStringLiteral("data-dir"),
                                           QStringLiteral("Каталог библиотеки и служебных данных"),
                                           QStringLiteral("path"));
    const QCommandLineOption smokeTestOption(
        QStringLiteral("smoke-test"), QStringLiteral("Открыть окно и завершиться через 2 секунды"));
    const QCommandLineOption listSourcesOption(QStringLiteral("list-sources"),
                                               QStringLiteral("Вывести доступные источники звука"));
    parser.addOption(dataDirOption);
    parser.addOption(smokeTestOption);
    parser.addOption(listSourcesOption);
    addRemoteOptions(parser);
    parser.process(arguments);

    if (const std::optional<int> remoteExit = runRemoteCommandLine(parser))
        return *remoteExit;

    if (parser.isSet(listSourcesOption)) {
        printSources();
        return 0;
    }

    const QString dataDir = parser.isSet(dataDirOption)
                                ? parser.value(dataDirOption)
                                : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);

    if (!QDir().mkpath(dataDir)) {
        QMessageBox::critical(nullptr, QString::fromLatin1(kName),
                              QStringLiteral("Не удалось создать каталог библиотеки"));
        return 1;
    }

    QLockFile lock(QDir(dataDir).filePath(QString::fromLatin1(kLockName)));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
        if (raiseRunningInstance(dataDir))
            return 0;
        QMessageBox::information(nullptr, QString::fromLatin1(kName),
                                 QStringLiteral("Приложение уже использует эту библиотеку"));
        return 1;
    }

    return launchWindow(dataDir, parser.isSet(smokeTestOption));
}

} // namespace tb
