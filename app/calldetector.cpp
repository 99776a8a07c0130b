/*
 * Turns catalog snapshots, rules and the recorder's state into announcements of a call's start and
 * end. An input stores its news and then calls evaluate(), which updates the timestamps of the
 * applications, emits at most one signal and sets a single timer for the nearest deadline. After a
 * signal it returns and runs again from the event loop, because a receiver may have changed the
 * state. follow() names the application whose end is to be timed, and the recorder becoming idle
 * ends that following.
 */
#include "app/calldetector.h"

#include <algorithm>
#include <limits>
#include <set>

namespace tb {

CallDetector::CallDetector(QObject* parent) : QObject(parent)
{
    // Timestamps are read from this monotonic clock and are zero or more, which leaves -1 free to
    // mean that nothing is being timed.
    clock.start();
    wake.setSingleShot(true);
    // A coarse timer may fire early and wake us for nothing.
    wake.setTimerType(Qt::PreciseTimer);
    connect(&wake, &QTimer::timeout, this, &CallDetector::evaluate);
}

void CallDetector::setRules(const Automation& automation)
{
    // Start times are stored rather than deadlines, so a new delay also applies to a call already
    // being timed.
    rules = automation;
    evaluate();
}

void CallDetector::catalogChanged(const Catalog& catalog)
{
    std::set<QString> playing;
    std::set<QString> recording;
    for (const Device& device : catalog.applications) {
        playing.insert(device.id);
        applications[device.id].name = device.name;
    }
    for (const Device& device : catalog.recorders) {
        recording.insert(device.id);
        Application& application = applications[device.id];
        if (application.name.isEmpty())
            application.name = device.name;
    }
    for (auto it = applications.begin(); it != applications.end();) {
        Application& application = it->second;
        application.playing = playing.count(it->first) > 0;
        application.recording = recording.count(it->first) > 0;
        // One that neither plays nor records has nothing to remember, unless
        // its call is being recorded and its end is still being timed.
        if (!application.playing && !application.recording && it->first != following)
            it = applications.erase(it);
        else
            ++it;
    }
    evaluate();
}

void CallDetector::setRecorderIdle(bool nowIdle)
{
    if (idle == nowIdle)
        return;
    idle = nowIdle;
    if (idle) {
        if (following.isEmpty()) {
            // A recording made by hand has just ended: the calls it may have
            // covered are the user's to record, not ours.
            for (auto& [id, application] : applications) {
                Q_UNUSED(id);
                if (application.callSinceMs >= 0)
                    application.announced = true;
            }
        } else {
            const auto found = applications.find(following);
            if (found != applications.end()) {
                // Cleared so that the next recording of this application times and announces its
                // end afresh.
                found->second.recordGoneSinceMs = -1;
                found->second.endAnnounced = false;
            }
            following.clear();
        }
    }
    evaluate();
}

void CallDetector::follow(const QString& applicationId)
{
    following = applicationId;
    evaluate();
}

bool CallDetector::listed(const QString& id) const
{
    // An empty list admits every application.
    return rules.applications.isEmpty() || rules.applications.contains(id);
}

void CallDetector::evaluate()
{
    const qint64 now = clock.elapsed();
    qint64 nextMs = std::numeric_limits<qint64>::max();

    for (auto& [id, application] : applications) {
        // A pause in playback alone restarts the start delay but leaves announced set, so the same
        // call is not offered twice while the application still records.
        const bool inCall = application.playing && application.recording;
        if (inCall && application.callSinceMs < 0)
            application.callSinceMs = now;
        else if (!inCall)
            application.callSinceMs = -1;
        // The call is over once the application records no more.
        if (!application.recording && id != following)
            application.announced = false;

        if (id == following && !application.endAnnounced) {
            if (application.recording) {
                application.recordGoneSinceMs = -1;
            } else {
                if (application.recordGoneSinceMs < 0)
                    application.recordGoneSinceMs = now;
                // With the stream gone at 10000 and a delay of 5000 the end falls at 15000; a look
                // at 12000 only sets the timer for 3000 ms. A stream that returns before then
                // clears the mark above.
                const qint64 endMs = application.recordGoneSinceMs + rules.stopDelayMs;
                if (now >= endMs) {
                    application.endAnnounced = true;
                    // The receiver may cause the map entry to be erased, and id is a reference
                    // into it, so the signal gets a copy.
                    const QString key = id;
                    emit callEnded(key, tr("«%1» больше не записывает звук").arg(application.name));
                    // The receiver may have changed everything; look again.
                    QTimer::singleShot(0, this, &CallDetector::evaluate);
                    return;
                }
                nextMs = std::min(nextMs, endMs);
            }
        }
    }

    if (rules.enabled && idle && following.isEmpty()) {
        // The longest-running call first: of two that overlap, the one that
        // began earlier is recorded.
        const Application* chosen = nullptr;
        QString chosenId;
        for (auto& [id, application] : applications) {
            if (application.callSinceMs < 0 || application.announced || !listed(id))
                continue;
            const qint64 startMs = application.callSinceMs + rules.startDelayMs;
            if (now < startMs) {
                nextMs = std::min(nextMs, startMs);
                continue;
            }
            // Strictly earlier wins, so calls that began at the same moment are decided by the
            // map's id order.
            if (!chosen || application.callSinceMs < chosen->callSinceMs) {
                chosen = &application;
                chosenId = id;
            }
        }
        if (chosen) {
            // Set before the signal, so a receiver that calls back into evaluate() does not get
            // the same call again.
            applications[chosenId].announced = true;
            const QString name = chosen->name;
            const qint64 heldMs = now - chosen->callSinceMs;
            emit callStarted(chosenId, name,
                             tr("«%1» воспроизводит и записывает звук уже %2 с")
                                 .arg(name)
                                 .arg(static_cast<double>(heldMs) / 1000.0, 0, 'f', 1));
            QTimer::singleShot(0, this, &CallDetector::evaluate);
            return;
        }
    }

    // A full pass works out the nearest deadline afresh, so a timer left over from an earlier
    // state is either stopped or replaced here.
    if (nextMs == std::numeric_limits<qint64>::max())
        wake.stop();
    else
        wake.start(static_cast<int>(std::max<qint64>(0, nextMs - now)));
}

} // namespace tb
