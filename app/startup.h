#pragma once

#include <QStringList>

namespace tb {

// Everything the process does after its application object exists: identity,
// command line, source listing, data directory, single-instance lock and the
// window launch. Returns the process's exit code.
int startApplication(const QStringList& arguments);

} // namespace tb
