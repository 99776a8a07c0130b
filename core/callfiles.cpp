#include "core/callfiles.h"

#include "core/recording.h"

#include <QFileInfo>

namespace tb {

QString tracksPathFor(const QString& callPath)
{
    if (callPath.isEmpty())
        return {};
    QString path = callPath;
    const QLatin1String part(kPartSuffix);
    const bool unfinished = path.endsWith(part);
    if (unfinished)
        path.chop(part.size());
    const int slash = int(path.lastIndexOf(QLatin1Char('/')));
    const int dot = int(path.lastIndexOf(QLatin1Char('.')));
    if (dot > slash + 1)
        path.insert(dot, QLatin1String(kTracksInfix));
    else
        path += QLatin1String(kTracksInfix);
    if (unfinished)
        path += part;
    return path;
}

bool isTracksFile(const QString& fileName)
{
    QString name = QFileInfo(fileName).fileName();
    if (name.endsWith(QLatin1String(kPartSuffix)))
        name.chop(int(qstrlen(kPartSuffix)));
    const int dot = int(name.lastIndexOf(QLatin1Char('.')));
    return dot > 0 && name.left(dot).endsWith(QLatin1String(kTracksInfix));
}

} // namespace tb
