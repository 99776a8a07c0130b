#pragma once

#include "tests/support/soundserver.h"

#include <QJsonArray>
#include <QList>
#include <QString>

namespace tb::test {

// What the sound server itself says about streams, read through pactl, so
// tests check the backend against the server rather than against itself.
class ServerView
{
public:
    struct RecordStream
    {
        quint32 index = 0;
        QString source;
        QString name;
        QString sampleSpec;
    };

    explicit ServerView(const SoundServer& soundServer) : server(soundServer) {}

    // Record streams opened by the process pid (ours, by default).
    QList<RecordStream> recordStreams(qint64 pid = -1) const;
    // Sink-input indexes of the players whose binary property is binary.
    QList<quint32> playbackStreams(const QString& binary) const;
    bool move(quint32 sinkInput, const QString& sink) const;

private:
    QJsonArray list(const QString& what) const;

    const SoundServer& server;
};

} // namespace tb::test
