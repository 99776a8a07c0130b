#pragma once

#include "core/settings.h"

namespace tb {

Settings loadSettings();
void saveSettings(const Settings& settings);

// Kept apart from Settings: it is the window's preference, not the recorder's.
bool loadUpdateCheckAtStartup();
void saveUpdateCheckAtStartup(bool enabled);

// Whether closing the window during a recording hides it to the tray (where
// the desktop has one) instead of asking to stop.
bool loadHideToTrayWhileRecording();
void saveHideToTrayWhileRecording(bool enabled);

} // namespace tb
