#pragma once

#include "core/audioblock.h"
#include "core/catalog.h"
#include "core/selection.h"

#include <QObject>
#include <QString>

#include <memory>

namespace tb {

// The program's only way to hear the other side of a call: the sound the
// desktop plays. Every call must come from the thread that created it.
class CaptureBackend : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

public slots:
    virtual Catalog catalog() = 0;
    virtual bool start(const Selection& selection, const QString& target, QString& error) = 0;
    virtual void stop() = 0;

public:
    // The server's default input as of the last catalog() call; the
    // multimedia layer cannot tell which of its inputs the desktop prefers.
    virtual QString defaultInput() const { return {}; }
    // Records one input of the server (a microphone) by its name; for when
    // the multimedia layer has lost the server and cannot open inputs any
    // more. A stream that ends (the input is unplugged) is reported through
    // failed(). Starting it ends any other capture of this backend.
    virtual bool startInput(const QString& name, QString& error)
    {
        Q_UNUSED(name);
        error = QStringLiteral("Не удалось открыть микрофон");
        return false;
    }

signals:
    void block(const tb::AudioBlock& block);
    void failed(const QString& message);
};

std::unique_ptr<CaptureBackend> makeCaptureBackend();

} // namespace tb
