#pragma once

#include "core/catalog.h"
#include "core/selection.h"

#include <QString>

namespace tb {

// The capture target a selection stands for in this catalog right now, or an
// empty string when there is none; the result is always an id of the catalog.
QString resolveSource(const Selection& selection, const Catalog& catalog);

} // namespace tb
