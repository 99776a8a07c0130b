#pragma once

#include "core/audioblock.h"
#include "core/catalog.h"
#include "core/engine.h"
#include "core/selection.h"

#include <QObject>
#include <QString>

#include <memory>

namespace tb {

// The program's only way to hear the sound server: the other side of a call
// (what the desktop plays) and the microphone. Every call must come from the
// thread that created it, and none of them waits for the server; signals
// arrive on that thread.
class CaptureBackend : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

public slots:
    // The server's state as last reported; answers at once.
    virtual Catalog catalog() = 0;
    virtual bool start(const Selection& selection, const QString& target, QString& error) = 0;
    virtual void stop() = 0;

public:
    // Records one source of the server (a microphone) by its name, beside
    // whatever start() captures.
    virtual bool startInput(const QString& name, QString& error) = 0;
    virtual void stopInput() = 0;
    // Keeps a record stream flowing on every output's monitor while nothing
    // is captured, so that a capture starts, or moves to another output,
    // from a stream that already flows, with a short pre-roll of what it
    // holds. Microphones are never kept open.
    virtual void keepOutputsWarm(bool warm) { Q_UNUSED(warm); }
    // Emits at once, on the caller's thread, what has already arrived from
    // the server; for a consumer about to close its timeline.
    virtual void deliverPending() {}

signals:
    // The other side.
    void block(const tb::AudioBlock& block);
    // The microphone.
    void inputBlock(const tb::AudioBlock& block);
    // The connection to the server was lost: both captures have ended.
    void failed(const QString& message);
    // One of our streams was lost and opened again, or its source was
    // suspended or resumed by the server; reason is a user-visible text.
    void streamChanged(tb::Track track, const QString& reason);
    void catalogChanged();
};

std::unique_ptr<CaptureBackend> makeCaptureBackend();

} // namespace tb
