#include "core/texthelpers.h"

#include "core/engine.h"

#include <QRegularExpression>

namespace tb {

namespace {
constexpr qint64 kSecondsPerMinute = 60;
constexpr qint64 kSecondsPerHour = 3600;
constexpr qint64 kMsPerHour = kSecondsPerHour * kMsPerSecond;
constexpr int kMaxFileNameLength = 120;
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
    if (name.size() > kMaxFileNameLength)
        name.truncate(kMaxFileNameLength);
    while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        name.chop(1);
    if (name.isEmpty())
        return QStringLiteral("Созвон");
    return name;
}

} // namespace tb
