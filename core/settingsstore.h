#pragma once

#include "core/automation.h"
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

// Automatic recording of calls and the command after each call.
Automation loadAutomation();
void saveAutomation(const Automation& automation);

} // namespace tb
