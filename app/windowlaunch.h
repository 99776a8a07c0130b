#pragma once

#include <QString>

namespace tb {

// Builds the main window, shows it and runs the event loop until the
// application quits. Returns the exit code of the loop.
int launchWindow(const QString& dataDir, bool smokeTest);

} // namespace tb
