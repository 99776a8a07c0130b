#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>

namespace tb {

class Library;

enum class LibraryHealth {
    Absent,  // no file yet: a new library will be made
    Healthy, // opens and passes its check
    Damaged, // fails its check or is no database at all
    Refused, // intact, but must not be touched (newer version, another program's file)
};

struct LibraryDiagnosis
{
    LibraryHealth health = LibraryHealth::Absent;
    // The check's or the refusal's words.
    QString reason;
};

// Looks at a library file without writing to it. Without `thorough` only the
// header and the schema are read; a thorough look reads every page.
LibraryDiagnosis diagnoseLibrary(const QString& path, bool thorough = true);

// Marks the library as in use until markLibraryClosed: a start that still
// finds the mark follows a crash, a power loss or a library failure.
void markLibraryOpen(const QString& path);
void markLibraryClosed(const QString& path);

// How long a recording plays, in milliseconds (the caller reads the file).
using DurationProbe = std::function<qint64(const QString& path)>;

// Adds a row for every recording in `folder` that `library` does not list
// yet, from its file name "<date>_<time>_<id>.<format>[.part]": a ".part"
// becomes "interrupted", a whole file "ready". Returns how many were added.
int addRecordingsFromFolder(Library& library, const QString& folder,
                            const DurationProbe& durationOf);

// The daily backups beside the library, newest first.
QStringList libraryBackups(const QString& path);

// Keeps one copy of the library per day (an online VACUUM INTO, so it is a
// consistent snapshot however the program is stopped), the last three days.
void backUpLibrary(const QString& path, const QDateTime& now);

// What the start-up needs to ask and tell the user.
struct LibraryPrompts
{
    // A yes-or-no question; true for yes.
    std::function<bool(const QString& question)> ask;
    std::function<void(const QString& message)> tell;
};

// Makes sure a usable library file is at `path` before the program opens it:
// a damaged one is moved aside as "<name>.damaged-<date>" and replaced by a
// backup that passes its check (if the user takes it) or by a catalogue
// rebuilt from the recordings folder; recordings the backup does not know
// are added from the folder either way. The user hears of it in one box.
// False with `error` when the program cannot go on with this library.
bool prepareLibrary(const QString& path, const QString& recordingsFolder,
                    const DurationProbe& durationOf, const LibraryPrompts& prompts, QString& error);

} // namespace tb
