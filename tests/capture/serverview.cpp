/*
 * Turns pactl listings into small values that tests can compare. Each query asks the server afresh
 * and nothing is cached, so a result is a snapshot that callers poll until it fits. recordStreams
 * joins three separate listings by index, so a stream that appears between them can lack its name.
 */
#include "tests/capture/serverview.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>

namespace tb::test {

QJsonArray ServerView::list(const QString& what) const
{
    const QString text =
        server.pactl({QStringLiteral("--format=json"), QStringLiteral("list"), what});
    // Output that is not valid JSON gives an empty array, so a failed listing looks the same as
    // one without streams.
    return QJsonDocument::fromJson(text.toUtf8()).array();
}

QList<ServerView::RecordStream> ServerView::recordStreams(qint64 pid) const
{
    if (pid < 0)
        pid = QCoreApplication::applicationPid();
    // A record stream refers to its source by number; this map turns the number into a name, or
    // into an empty string when it is unknown.
    QMap<qint64, QString> sourceNames;
    for (const QJsonValue& source : list(QStringLiteral("sources"))) {
        const QJsonObject object = source.toObject();
        sourceNames.insert(object.value(QLatin1String("index")).toInteger(),
                           object.value(QLatin1String("name")).toString());
    }

    // pactl's JSON writer gives up on non-ASCII text ("(null)"), so names
    // come from its plain listing.
    QMap<quint32, QString> names;
    const QString plain = server.pactl({QStringLiteral("list"), QStringLiteral("source-outputs")});
    static const QRegularExpression header(QStringLiteral("^Source Output #(\\d+)$"));
    static const QRegularExpression mediaName(QStringLiteral("^\\s*media\\.name = \"(.*)\"$"));
    quint32 current = 0;
    // The name line does not carry the index, so the last header seen is remembered: after "Source
    // Output #57", a media.name line is stored under 57.
    for (const QString& line : plain.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch opening = header.match(line);
        if (opening.hasMatch())
            current = opening.captured(1).toUInt();
        const QRegularExpressionMatch named = mediaName.match(line);
        if (named.hasMatch())
            names.insert(current, named.captured(1));
    }

    QList<RecordStream> result;
    for (const QJsonValue& value : list(QStringLiteral("source-outputs"))) {
        const QJsonObject object = value.toObject();
        const QJsonObject properties = object.value(QLatin1String("properties")).toObject();
        // The process id is a text property, so the pid is compared as a string; a stream without
        // the property does not match and is skipped.
        if (properties.value(QLatin1String("application.process.id")).toString() !=
            QString::number(pid))
            continue;
        const auto index = static_cast<quint32>(object.value(QLatin1String("index")).toInteger());
        result.append(RecordStream{
            index, sourceNames.value(object.value(QLatin1String("source")).toInteger()),
            names.value(index), object.value(QLatin1String("sample_specification")).toString()});
    }
    return result;
}

QList<quint32> ServerView::playbackStreams(const QString& binary) const
{
    QList<quint32> result;
    for (const QJsonValue& value : list(QStringLiteral("sink-inputs"))) {
        const QJsonObject object = value.toObject();
        const QJsonObject properties = object.value(QLatin1String("properties")).toObject();
        // The whole name has to match, including case, so "tb_call" does not pick up "tb_call2".
        if (properties.value(QLatin1String("application.process.binary")).toString() == binary)
            result.append(static_cast<quint32>(object.value(QLatin1String("index")).toInteger()));
    }
    return result;
}

bool ServerView::move(quint32 sinkInput, const QString& sink) const
{
    // Starts as false and is handed to pactl to fill in; the result speaks for the command, not
    // for sound already playing on the new sink.
    bool ok = false;
    server.pactl({QStringLiteral("move-sink-input"), QString::number(sinkInput), sink}, &ok);
    return ok;
}

} // namespace tb::test
