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

bool LibraryError::transient() const
{
    switch (resultCode) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
        return true;
    default:
        return false;
    }
}

std::string LibraryError::reason() const
{
    switch (resultCode) {
    case SQLITE_FULL:
        return "на диске библиотеки закончилось место";
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
        return "каталог библиотеки недоступен для записи";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return "библиотека занята другой программой";
    default:
        return "ошибка записи на диск (" + std::string(what()) + ")";
    }
}

} // namespace tb
