#include "media/chapters.h"

#include <QCoreApplication>

#include <algorithm>

namespace tb {

namespace {

constexpr char kHeader[] = ";FFMETADATA1\n";
constexpr char kSpecial[] = "=;#\\\n";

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

} // namespace

QByteArray chapterMetadata(QList<Marker> markers, qint64 durationMs)
{
    std::stable_sort(markers.begin(), markers.end(),
                     [](const Marker& a, const Marker& b) { return a.positionMs < b.positionMs; });
    QByteArray text(kHeader);
    for (qsizetype i = 0; i < markers.size(); ++i) {
        // A marker set in the last moments may lie past what the file holds.
        const qint64 start = std::clamp<qint64>(markers.at(i).positionMs, 0, durationMs);
        qint64 end = i + 1 < markers.size() ? markers.at(i + 1).positionMs : durationMs;
        end = std::clamp<qint64>(end, start, durationMs);
        const QString title =
            markers.at(i).text.trimmed().isEmpty()
                ? QCoreApplication::translate("tb::Chapters", "Отметка %1").arg(i + 1)
                : markers.at(i).text;
        text += "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + QByteArray::number(start) +
                "\nEND=" + QByteArray::number(end) + "\ntitle=" + escaped(title) + '\n';
    }
    return text;
}

} // namespace tb
