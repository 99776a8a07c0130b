#include "library/libraryerror.h"

#include <sqlite3.h>

namespace tb {

namespace {

// Extended result codes carry the primary one in their low byte.
constexpr int kPrimaryMask = 0xff;

} // namespace

LibraryError::LibraryError(const std::string& text, int code)
    : std::runtime_error(text), resultCode(code & kPrimaryMask)
{}

LibraryError::Cause LibraryError::cause() const
{
    switch (resultCode) {
    case SQLITE_FULL:
        return Cause::DiskFull;
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
        return Cause::NotWritable;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Cause::Busy;
    case SQLITE_IOERR:
    case SQLITE_PROTOCOL:
        return Cause::InputOutput;
    default:
        return Cause::Other;
    }
}

} // namespace tb
