#pragma once

#include <QList>
#include <QString>

namespace tb {

struct Device
{
    QString id;
    QString name;
};

// What can be recorded at this moment, as the sound server reports it.
struct Catalog
{
    QList<Device> outputs;
    // Applications playing at this moment (their playback streams), by
    // application id; never Tembrel itself.
    QList<Device> applications;
    // Applications recording at this moment (their record streams), by the
    // same ids; never Tembrel itself.
    QList<Device> recorders;
    QString defaultOutput;
    // Microphones and other real sources (no monitors), by server source name.
    QList<Device> inputs;
    QString defaultInput;
    // False while the sound server cannot be reached; every list is then empty.
    bool connected = false;
};

} // namespace tb
