#include "core/texthelpers.h"

#include "core/engine.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

namespace tb {

namespace {
constexpr qint64 kSecondsPerMinute = 60;
constexpr qint64 kSecondsPerHour = 3600;
constexpr qint64 kMsPerHour = kSecondsPerHour * kMsPerSecond;
// Bytes of UTF-8, what file systems count: 255 at most for a whole name, and
// an export adds its date, time and suffix to the title.
constexpr qsizetype kMaxFileNameBytes = 200;

// The longest start of `text` that fits `maxBytes` of UTF-8 and ends on the
// boundary of a character as the user sees it, so that neither a surrogate
// pair nor an emoji sequence or a letter with its accent is cut apart.
QString fitUtf8(const QString& text, qsizetype maxBytes)
{
    if (text.toUtf8().size() <= maxBytes)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype fits = 0;
    qsizetype bytes = 0;
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end > 0; end = finder.toNextBoundary()) {
        bytes += QStringView(text).mid(start, end - start).toUtf8().size();
        if (bytes > maxBytes)
            break;
        fits = end;
        start = end;
    }
    return text.left(fits);
}
} // namespace

QString formatDuration(qint64 ms)
{
    qint64 seconds = 0;
    qint64 hours = 0;
    if (ms > 999) {
        seconds = ms / kMsPerSecond;
        hours = ms / kMsPerHour;
    }
    const qint64 minutes =
        seconds / kSecondsPerMinute - (seconds / kSecondsPerHour) * kSecondsPerMinute;
    const qint64 rest = seconds - (seconds / kSecondsPerMinute) * kSecondsPerMinute;
    return QStringLiteral("%1:%2:%3")
        .arg(hours, 2, 10, QLatin1Char('0'))
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(rest, 2, 10, QLatin1Char('0'));
}

QString safeFileName(QString name)
{
    static const QRegularExpression forbidden(QStringLiteral("[\\x{0000}-\\x{001F}<>:\"/\\\\|?*]"));
    name.replace(forbidden, QStringLiteral("_"));
    name = name.trimmed();
    name = fitUtf8(name, kMaxFileNameBytes);
    while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        name.chop(1);
    if (name.isEmpty())
        return QCoreApplication::translate("tb::TextHelpers", "Созвон");
    return name;
}

} // namespace tb
