/*
 * Passes call rows and events to the library, and holds them in memory while the library refuses
 * writes for a passing reason. The first such refusal starts a repeating timer and emits one
 * notice; each tick flushes the backlog, and a complete flush stops the timer and reports the
 * recovery. Failures that are not transient go on to the caller as exceptions. Abandoning drops
 * the backlog after bringing file names back in line with the library.
 */
#include "app/librarywriter.h"

#include "app/fatalguard.h"
#include "core/filesync.h"
#include "core/recording.h"
#include "library/library.h"
#include "media/peaksfile.h"

#include <QFile>

#include <exception>

namespace tb {

namespace {

constexpr int kRetryMs = 1000;

} // namespace

LibraryWriter::LibraryWriter(Library& target, QObject* parent) : QObject(parent), library(target)
{
    retryTimer.setInterval(kRetryMs);
    connect(&retryTimer, &QTimer::timeout, this, guarded([this] { retry(); }));
}

void LibraryWriter::update(const Recording& row)
{
    if (row.id.isEmpty())
        return;
    // Writing directly here could let an older queued state of the same call overwrite this newer
    // one later.
    if (pending()) {
        queue(row);
        return;
    }
    try {
        library.update(row);
    } catch (...) {
        if (!refusedForNow(std::current_exception()))
            throw;
        queue(row);
    }
}

void LibraryWriter::event(const QString& id, const QString& kind, const QJsonObject& details)
{
    if (id.isEmpty())
        return;
    // The time is taken before the first attempt, so an event saved after several retries still
    // carries the moment it happened.
    Event entry{id, kind, details, QDateTime::currentDateTimeUtc()};
    if (!pending()) {
        try {
            library.event(id, kind, details, entry.at);
            return;
        } catch (...) {
            if (!refusedForNow(std::current_exception()))
                throw;
        }
    }
    events.append(entry);
}

void LibraryWriter::queue(const Recording& row)
{
    // One row per call is enough, as a later state replaces the earlier: three updates of one id
    // during an outage end in a single write.
    for (Recording& waiting : rows) {
        if (waiting.id == row.id) {
            waiting = row;
            return;
        }
    }
    rows.append(row);
}

bool LibraryWriter::refusedForNow(const std::exception_ptr& failure)
{
    // Rethrowing lets the handlers sort the failure by type. False tells the caller, still inside
    // its own catch block, to throw it onward.
    try {
        std::rethrow_exception(failure);
    } catch (const LibraryError& e) {
        if (!e.transient())
            return false;
        // An active timer means the outage was already announced, so failed retries stay silent.
        if (!retryTimer.isActive()) {
            retryTimer.start();
            emit unavailable(
                tr("Не удаётся сохранить сведения о записи в библиотеку: %1. Запись "
                   "продолжается, сведения будут сохранены, как только библиотека снова "
                   "станет доступна.")
                    .arg(reason(e)));
        }
        return true;
    } catch (...) {
        return false;
    }
}

QString LibraryWriter::reason(const LibraryError& error)
{
    switch (error.cause()) {
    case LibraryError::Cause::DiskFull:
        return tr("на диске библиотеки закончилось место");
    case LibraryError::Cause::NotWritable:
        return tr("каталог библиотеки недоступен для записи");
    case LibraryError::Cause::Busy:
        return tr("библиотека занята другой программой");
    case LibraryError::Cause::InputOutput:
    case LibraryError::Cause::Other:
        break;
    }
    // SQLite's own words, kept for whoever looks into it.
    return tr("ошибка записи на диск (%1)").arg(QString::fromUtf8(error.what()));
}

bool LibraryWriter::flush()
{
    try {
        // Events first: they keep their own times, and a row's final state
        // is what it should end with.
        while (!events.isEmpty()) {
            // An entry leaves the queue only after its write succeeds; if the second of three
            // fails, the next flush resumes with that one.
            const Event& next = events.constFirst();
            library.event(next.id, next.kind, next.details, next.at);
            events.removeFirst();
        }
        while (!rows.isEmpty()) {
            library.update(rows.constFirst());
            rows.removeFirst();
        }
    } catch (...) {
        if (!refusedForNow(std::current_exception()))
            throw;
        return false;
    }
    if (retryTimer.isActive()) {
        retryTimer.stop();
        emit restored();
    }
    return true;
}

void LibraryWriter::retry()
{
    flush();
}

void LibraryWriter::abandon()
{
    retryTimer.stop();
    for (const Recording& row : rows) {
        // The library still names the .part the call was started with.
        const QString part = row.path + QLatin1String(kPartSuffix);
        // Renaming needs a finished file and a free target, so an existing partial file is not
        // replaced.
        if (row.path.endsWith(QLatin1String(kPartSuffix)) || !QFile::exists(row.path) ||
            QFile::exists(part))
            continue;
        if (QFile::rename(row.path, part)) {
            const QString peaks = PeaksFile::pathFor(row.path);
            if (QFile::exists(peaks))
                QFile::rename(peaks, PeaksFile::pathFor(part));
            QString ignored;
            syncParentDirectory(part, ignored);
        }
    }
    events.clear();
    rows.clear();
}

} // namespace tb
