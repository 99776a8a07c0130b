/*
 * Turns command-line switches into blocking D-Bus calls to the instance that holds the service
 * name on the session bus. One table drives both halves: addRemoteOptions registers its rows with
 * the parser, and runRemoteCommandLine later finds the row that was set and hands its method to
 * callRunningInstance. The parser has to be filled and processed before that lookup.
 * raiseRunningInstance is a separate path that first asks whose library is open and only then asks
 * for the window.
 */
#include "app/remotecommand.h"

#include "app/remotecontrol.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFileInfo>

#include <cstdio>

namespace tb {

namespace {

// Long enough for a busy instance, short enough that a hung one does not hold
// a desktop shortcut or a second launch for long.
constexpr int kCallTimeoutMs = 5000;
// Applies to each of the two calls in raiseRunningInstance, so a slow instance can hold a second
// launch for nearly 6000 ms.
constexpr int kRaiseTimeoutMs = 3000;

struct RemoteOption
{
    const char* name;
    const char* method;
    const char* description;
};

// The method strings go onto the bus as they are, so they must match the scriptable slots of
// RemoteControl letter for letter. The descriptions are only marked for translation here;
// addRemoteOptions looks the translation up at run time.
constexpr RemoteOption kOptions[] = {
    {"start", "Start",
     QT_TRANSLATE_NOOP("tb::RemoteCommand", "Начать запись в запущенном Tembrel")},
    {"stop", "Stop", QT_TRANSLATE_NOOP("tb::RemoteCommand", "Остановить запись")},
    {"pause", "Pause", QT_TRANSLATE_NOOP("tb::RemoteCommand", "Приостановить запись")},
    {"resume", "Resume", QT_TRANSLATE_NOOP("tb::RemoteCommand", "Продолжить запись")},
    {"toggle", "Toggle", QT_TRANSLATE_NOOP("tb::RemoteCommand", "Начать или остановить запись")},
    {"mark", "Mark",
     QT_TRANSLATE_NOOP("tb::RemoteCommand", "Поставить отметку в записи (текст отметки — следом)")},
};

void printError(const QString& message)
{
    const QByteArray text = message.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    std::fflush(stderr);
}

QDBusMessage methodCall(const QString& interface, const QString& method)
{
    return QDBusMessage::createMethodCall(RemoteControl::serviceName(), RemoteControl::objectPath(),
                                          interface, method);
}

} // namespace

void addRemoteOptions(QCommandLineParser& parser)
{
    for (const RemoteOption& option : kOptions)
        parser.addOption(QCommandLineOption(
            QString::fromLatin1(option.name),
            QCoreApplication::translate("tb::RemoteCommand", option.description)));
}

std::optional<int> runRemoteCommandLine(const QCommandLineParser& parser)
{
    const RemoteOption* chosen = nullptr;
    for (const RemoteOption& option : kOptions) {
        if (!parser.isSet(QString::fromLatin1(option.name)))
            continue;
        // With --start --stop, chosen already points at the start row when stop is found, so the
        // run ends with 1 before anything is sent.
        if (chosen) {
            printError(QCoreApplication::translate(
                "tb::RemoteCommand", "Укажите одну команду управления, а не несколько"));
            return 1;
        }
        chosen = &option;
    }
    if (!chosen)
        return std::nullopt;

    const QString method = QString::fromLatin1(chosen->method);
    QVariantList arguments;
    // The options take no value, so the words after --mark arrive as positional arguments: --mark
    // budget question sends "budget question". With no words the join gives an empty string, still
    // the one argument that Mark(s) expects.
    if (method == QLatin1String("Mark"))
        arguments << parser.positionalArguments().join(QLatin1Char(' '));
    QString error;
    if (!callRunningInstance(method, arguments, error)) {
        printError(error);
        return 1;
    }
    return 0;
}

bool callRunningInstance(const QString& method, const QVariantList& arguments, QString& error)
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        error = QCoreApplication::translate("tb::RemoteCommand",
                                            "Tembrel не запущен: сеансовая шина D-Bus недоступна");
        return false;
    }
    QDBusMessage call = methodCall(RemoteControl::interfaceName(), method);
    call.setArguments(arguments);
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    // A normal reply means the request was accepted, not carried out: the slots reply before their
    // request signal is emitted.
    if (reply.type() != QDBusMessage::ErrorMessage)
        return true;
    switch (QDBusError(reply).type()) {
    case QDBusError::ServiceUnknown:
        error = QCoreApplication::translate("tb::RemoteCommand", "Tembrel не запущен");
        break;
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        error = QCoreApplication::translate("tb::RemoteCommand", "Tembrel не отвечает");
        break;
    default:
        // Errors raised by the service itself end up here, such as the refusal of Mark, and keep
        // the service's own text.
        error = reply.errorMessage();
        break;
    }
    return false;
}

bool raiseRunningInstance(const QString& dataDir)
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage get =
        methodCall(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << RemoteControl::interfaceName() << QStringLiteral("Library");
    const QDBusMessage library = bus.call(get, QDBus::Block, kRaiseTimeoutMs);
    if (library.type() != QDBusMessage::ReplyMessage || library.arguments().isEmpty())
        return false;
    // Properties.Get wraps its result in a D-Bus variant, so the string has to be unwrapped twice.
    const QString theirs =
        library.arguments().constFirst().value<QDBusVariant>().variant().toString();
    if (theirs != QFileInfo(dataDir).canonicalFilePath())
        return false;
    const QDBusMessage raised =
        bus.call(methodCall(RemoteControl::interfaceName(), QStringLiteral("Raise")), QDBus::Block,
                 kRaiseTimeoutMs);
    return raised.type() == QDBusMessage::ReplyMessage;
}

} // namespace tb
