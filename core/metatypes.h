#pragma once

namespace tb {

// Registers the records that travel through queued connections between the
// window's thread and the recorder thread.
void registerMetaTypes();

} // namespace tb
