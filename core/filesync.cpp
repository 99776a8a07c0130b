/*
 * Flushes files and directories to disk through one helper that opens the path, syncs the
 * descriptor and closes it again. The public functions differ in the open flags and in whether
 * only the data is flushed. The error text is written only on failure.
 */
#include "core/filesync.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tb {

namespace {

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

bool syncPath(const QString& path, int flags, bool dataOnly, QString& error)
{
    const QByteArray name = QFile::encodeName(path);
    int fd = -1;
    // An open interrupted by a signal is tried again.
    do {
        fd = ::open(name.constData(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = systemError(errno);
        return false;
    }
    const int result = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
    // Kept before close, which may overwrite errno.
    const int code = errno;
    ::close(fd);
    if (result != 0) {
        error = systemError(code);
        return false;
    }
    return true;
}

} // namespace

bool syncFile(const QString& path, QString& error)
{
    // Read access is enough for Linux to flush the file, and it never
    // creates or truncates anything.
    return syncPath(path, O_RDONLY, true, error);
}

bool syncDirectory(const QString& directory, QString& error)
{
    // O_DIRECTORY makes the open fail on anything but a directory.
    return syncPath(directory, O_RDONLY | O_DIRECTORY, false, error);
}

bool syncParentDirectory(const QString& path, QString& error)
{
    // The path is taken apart as text, so this also works after the file was removed.
    return syncDirectory(QFileInfo(path).absolutePath(), error);
}

} // namespace tb
