#pragma once

#include <QString>

namespace tb {

// Pushes a file's data out of the page cache onto the disk (fdatasync through
// a descriptor of our own). False with the system's reason when it fails.
bool syncFile(const QString& path, QString& error);

// Makes a rename, creation or removal inside `directory` survive a power
// loss: without it the new name may be lost although the data is on disk.
bool syncDirectory(const QString& directory, QString& error);

// The directory that holds `path`, synced as above.
bool syncParentDirectory(const QString& path, QString& error);

} // namespace tb
