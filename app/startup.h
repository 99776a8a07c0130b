#pragma once

#include <QStringList>

namespace tb {

// Everything the process does after its application object exists: identity,
// command line, source listing, data directory, single-instance lock and the
// window launch. Returns the process's exit code.
int startApplication(const QStringList& arguments);

// Qt 6.4's GStreamer backend buffers many seconds of a local file before the
// first sound and then skips ahead; its FFmpeg backend plays from the start at
// once. A backend the user names still wins. The choice is read when the
// first media object is made, so this runs before anything else.
void chooseMediaBackend();

} // namespace tb
