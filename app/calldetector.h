#pragma once

#include "core/automation.h"
#include "core/catalog.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <map>

namespace tb {

// Tells when an application holds a call: it plays audio and records at the
// same time, which neither a player nor a dictation tool does. It follows
// the capture backend's catalog and the recorder's state, and announces the
// start of a call it may record and the end of the call it follows.
//
// Each call is announced once: a call whose recording failed or was stopped
// by hand, or that was already running when a recording started by hand
// ended, is not announced again until the application stops recording.
class CallDetector : public QObject
{
    Q_OBJECT

public:
    explicit CallDetector(QObject* parent = nullptr);

    void setRules(const Automation& automation);
    void catalogChanged(const Catalog& catalog);
    // Whether the recorder could start a recording now.
    void setRecorderIdle(bool idle);
    // The call announced by callStarted is being recorded; its end is watched
    // until the recorder is idle again.
    void follow(const QString& applicationId);
    QString followed() const { return following; }

signals:
    // reason is a user-visible text for the journal.
    void callStarted(const QString& applicationId, const QString& applicationName,
                     const QString& reason);
    void callEnded(const QString& applicationId, const QString& reason);

private:
    struct Application
    {
        QString name;
        bool playing = false;
        bool recording = false;
        // Since when it has both played and recorded without a break.
        qint64 callSinceMs = -1;
        // Since when the followed application has had no record stream.
        qint64 recordGoneSinceMs = -1;
        bool announced = false;
        bool endAnnounced = false;
    };

    void evaluate();
    bool listed(const QString& id) const;

    Automation rules;
    std::map<QString, Application> applications;
    bool idle = true;
    QString following;
    QElapsedTimer clock;
    QTimer wake;
};

} // namespace tb
