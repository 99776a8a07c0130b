#pragma once

#include <QIcon>

namespace tb {

// The program's icon in every size it is drawn at, so that the window
// manager, the task bar and the tray each get a sharp one instead of a
// scaled-down large image.
QIcon applicationIcon();

} // namespace tb
