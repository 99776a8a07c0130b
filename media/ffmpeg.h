#pragma once

#include "core/audioformat.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace tb {

// Where the ffmpeg tools are found. Looked up anew on every call, so a tool that
// is installed or removed while the program runs is noticed; empty if absent.
QString ffmpegPath();
QString ffprobePath();

// Output-side codec and container arguments of a format, placed after the input
// options and before the output path. Two channels are a call's two sides,
// which Opus gets more bits for.
QStringList codecArguments(AudioFormat format, int channels = 1);

// The same container with the input's audio copied as it is.
QStringList copyArguments(AudioFormat format);

// The "creation_time=" metadata argument: the start in UTC, with milliseconds and "Z".
QString creationTimeArgument(const QDateTime& startedAt);

// A file name as ffmpeg must be given it: a relative name could be read as an
// option ("-...") or a protocol ("concat:..."), an absolute one never is.
QString fileArgument(const QString& path);

} // namespace tb
