#pragma once

#include "core/settings.h"

namespace tb {

Settings loadSettings();
void saveSettings(const Settings& settings);

} // namespace tb
