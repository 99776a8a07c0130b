/*
 * Derives the path of the tracks file from the call's path by text alone, without looking at the
 * disk.
 */
#include "core/callfiles.h"

#include "core/recording.h"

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
    // The dot must come after the first character of the file name: "/a.b/call" becomes
    // "/a.b/call.tracks", and "/a/.call" becomes "/a/.call.tracks".
    if (dot > slash + 1)
        path.insert(dot, QLatin1String(kTracksInfix));
    else
        path += QLatin1String(kTracksInfix);
    if (unfinished)
        path += part;
    return path;
}

} // namespace tb
