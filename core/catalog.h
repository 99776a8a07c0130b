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
    QList<Device> applications;
    QString defaultOutput;
};

} // namespace tb
