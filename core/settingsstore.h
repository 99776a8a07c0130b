#pragma once

#include "core/settings.h"

namespace tb {

Settings loadSettings();
void saveSettings(const Settings& settings);

// Kept apart from Settings: it is the window's preference, not the recorder's.
bool loadUpdateCheckAtStartup();
void saveUpdateCheckAtStartup(bool enabled);

} // namespace tb
