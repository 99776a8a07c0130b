#pragma once

#include <stdexcept>
#include <string>

namespace tb {

// A refusal of the library's database, with SQLite's result code beside the
// text, so that a caller can tell a library that cannot write for now from
// one that is broken.
class LibraryError : public std::runtime_error
{
public:
    enum class Cause { DiskFull, NotWritable, Busy, InputOutput, Other };

    LibraryError(const std::string& text, int code);

    // SQLite's primary result code (0 when none is known).
    int code() const { return resultCode; }
    // The same write may succeed later without anybody changing the file:
    // the disk was full, the folder not writable, the file busy or an I/O
    // error passed.
    bool transient() const { return cause() != Cause::Other; }
    Cause cause() const;

private:
    int resultCode = 0;
};

} // namespace tb
