#pragma once

#include <QString>
#include <QUrl>
#include <QtGlobal>

namespace tb {

// An update found by a check; an empty version means there is none.
struct UpdateInfo
{
    QString version;
    QString notes;
    QString fileName;
    QString sha256;
    QUrl url;
    qint64 size = 0;
};

} // namespace tb
