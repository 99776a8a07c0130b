#pragma once

#include <QString>

namespace tb {

// How long the audio in `path` plays, in milliseconds, read by ffmpeg from
// the packets themselves, so that a file cut short by a crash (a WAV whose
// header still says it is empty included) gives what it really holds. 0 when
// ffmpeg is missing or finds no audio.
qint64 mediaDurationMs(const QString& path);

} // namespace tb
