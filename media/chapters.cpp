/*
 * Turns a list of markers into chapters in two forms: a text for ffmpeg's metadata reader and
 * "-metadata" arguments for Ogg comments. Both functions sort their own copy of the list first,
 * because the numbering and the end of a chapter rely on neighbours being in time order. Starts
 * are limited to the recording's length in both.
 */
#include "media/chapters.h"

#include "core/engine.h"

#include <QCoreApplication>

#include <algorithm>

namespace tb {

namespace {

constexpr char kHeader[] = ";FFMETADATA1\n";
constexpr char kSpecial[] = "=;#\\\n";
constexpr qint64 kMsPerMinute = 60 * kMsPerSecond;
constexpr qint64 kMsPerHour = 60 * kMsPerMinute;

// Works byte by byte on UTF-8: the special characters are ASCII, which never occurs inside a
// multi-byte character, so Cyrillic text passes unbroken.
QByteArray escaped(const QString& text)
{
    const QByteArray special(kSpecial);
    QByteArray result;
    for (const char c : text.toUtf8()) {
        if (special.contains(c))
            result += '\\';
        result += c;
    }
    return result;
}

void sortByPosition(QList<Marker>& markers)
{
    // Stable, so markers at the same position keep their given order.
    std::stable_sort(markers.begin(), markers.end(),
                     [](const Marker& a, const Marker& b) { return a.positionMs < b.positionMs; });
}

QString chapterTitle(const QList<Marker>& markers, qsizetype index)
{
    const QString& text = markers.at(index).text;
    return text.trimmed().isEmpty()
               ? QCoreApplication::translate("tb::Chapters", "Отметка %1").arg(index + 1)
               : text;
}

// A marker set in the last moments may lie past what the file holds.
qint64 chapterStart(const QList<Marker>& markers, qsizetype index, qint64 durationMs)
{
    // std::clamp needs its upper bound no lower than 0, hence the inner max for a negative
    // duration.
    return std::clamp<qint64>(markers.at(index).positionMs, 0, std::max<qint64>(0, durationMs));
}

} // namespace

QByteArray chapterMetadata(QList<Marker> markers, qint64 durationMs)
{
    sortByPosition(markers);
    QByteArray text(kHeader);
    for (qsizetype i = 0; i < markers.size(); ++i) {
        const qint64 start = chapterStart(markers, i, durationMs);
        const qint64 end =
            i + 1 < markers.size() ? chapterStart(markers, i + 1, durationMs) : durationMs;
        // With a negative duration the last chapter would end before its start of 0; the max makes
        // it empty instead.
        text += "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + QByteArray::number(start) +
                "\nEND=" + QByteArray::number(std::max(start, end)) +
                "\ntitle=" + escaped(chapterTitle(markers, i)) + '\n';
    }
    return text;
}

QStringList oggChapterArguments(QList<Marker> markers, qint64 durationMs)
{
    sortByPosition(markers);
    QStringList arguments;
    for (qsizetype i = 0; i < markers.size(); ++i) {
        const qint64 start = chapterStart(markers, i, durationMs);
        const QString key = QStringLiteral("CHAPTER%1").arg(i, 3, 10, QLatin1Char('0'));
        // Hours are not wrapped: 3723004 ms gives 01:02:03.004.
        const QString time = QStringLiteral("%1:%2:%3.%4")
                                 .arg(start / kMsPerHour, 2, 10, QLatin1Char('0'))
                                 .arg(start / kMsPerMinute % 60, 2, 10, QLatin1Char('0'))
                                 .arg(start / kMsPerSecond % 60, 2, 10, QLatin1Char('0'))
                                 .arg(start % kMsPerSecond, 3, 10, QLatin1Char('0'));
        arguments << QStringLiteral("-metadata") << key + QLatin1Char('=') + time
                  << QStringLiteral("-metadata")
                  << key + QStringLiteral("NAME=") + chapterTitle(markers, i);
    }
    return arguments;
}

} // namespace tb
