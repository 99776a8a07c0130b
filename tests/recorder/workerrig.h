/*
 * Runs a RecorderWorker on a thread of its own and lets a test drive it and watch it from the
 * test's thread. Calls go in as queued invocations, signals come back queued through a relay
 * object, and signal spies on the relay collect them. Nothing arrives unless the test runs its
 * event loop, which the wait methods do. The destructor stops the worker and deletes it on its own
 * thread before that thread ends.
 */
#pragma once

#include "core/metatypes.h"
#include "core/settings.h"
#include "core/state.h"
#include "recorder/recorderworker.h"
#include "tests/support/soundserver.h"
#include "tests/support/testpaths.h"

#include <QDir>
#include <QJsonObject>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

namespace tb::test {

// Lives on the test's thread and receives the worker's signals queued, as
// the window does, so the spies are only touched from one thread.
class WorkerRelay : public QObject
{
    Q_OBJECT

signals:
    // The parameters follow the worker's signals, so signal connects directly to signal. The spies
    // store the arguments in this order, which the index-based getters of WorkerRig depend on.
    void stateChanged(tb::State state);
    void began(const QDateTime& startedAt);
    void progress(qint64 durationMs);
    void levels(float microphone, float system);
    void sourceChanged(const QString& description, const QJsonObject& details);
    void completed(const QString& path, qint64 durationMs, const QString& error);
    void marked(qint64 positionMs, const QString& text);
};

// A worker on a recorder thread of its own, driven the way the window drives
// it: queued slot calls in, queued signals out.
class WorkerRig
{
public:
    WorkerRig()
    {
        // Queued connections copy their arguments through the meta-type system, so the project's
        // own types have to be registered before the first signal is sent.
        registerMetaTypes();
        // Created without a parent, since an object that has one cannot be moved to another
        // thread. The destructor deletes it.
        worker = new RecorderWorker;
        worker->moveToThread(&thread);
        const auto queued = Qt::QueuedConnection;
        QObject::connect(worker, &RecorderWorker::stateChanged, &relay, &WorkerRelay::stateChanged,
                         queued);
        QObject::connect(worker, &RecorderWorker::began, &relay, &WorkerRelay::began, queued);
        QObject::connect(worker, &RecorderWorker::progress, &relay, &WorkerRelay::progress, queued);
        QObject::connect(worker, &RecorderWorker::levels, &relay, &WorkerRelay::levels, queued);
        QObject::connect(worker, &RecorderWorker::sourceChanged, &relay,
                         &WorkerRelay::sourceChanged, queued);
        QObject::connect(worker, &RecorderWorker::completed, &relay, &WorkerRelay::completed,
                         queued);
        QObject::connect(worker, &RecorderWorker::marked, &relay, &WorkerRelay::marked, queued);
        // The spies are connected before the thread starts, so none of the worker's signals can
        // come too early for them.
        states = std::make_unique<QSignalSpy>(&relay, &WorkerRelay::stateChanged);
        completed = std::make_unique<QSignalSpy>(&relay, &WorkerRelay::completed);
        sources = std::make_unique<QSignalSpy>(&relay, &WorkerRelay::sourceChanged);
        progress = std::make_unique<QSignalSpy>(&relay, &WorkerRelay::progress);
        began = std::make_unique<QSignalSpy>(&relay, &WorkerRelay::began);
        marks = std::make_unique<QSignalSpy>(&relay, &WorkerRelay::marked);
        thread.start();
    }

    ~WorkerRig()
    {
        // Blocks until the stop has run, so a test that returned early from a failed check does
        // not leave a recording behind. The order matters: the deletion needs the recorder
        // thread's event loop, so quit comes only after it.
        QMetaObject::invokeMethod(worker, &RecorderWorker::stop, Qt::BlockingQueuedConnection);
        RecorderWorker* w = worker;
        QMetaObject::invokeMethod(
            worker, [w] { delete w; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }

    void begin(const Settings& settings, const QString& partPath)
    {
        // Settings and path are copied into the call, because it runs later on the other thread,
        // when the caller's objects may be gone.
        QMetaObject::invokeMethod(
            worker, [w = worker, settings, partPath] { w->begin(settings, partPath); },
            Qt::QueuedConnection);
    }
    void pause()
    {
        QMetaObject::invokeMethod(worker, &RecorderWorker::pause, Qt::QueuedConnection);
    }
    void resume()
    {
        QMetaObject::invokeMethod(worker, &RecorderWorker::resume, Qt::QueuedConnection);
    }
    void stop() { QMetaObject::invokeMethod(worker, &RecorderWorker::stop, Qt::QueuedConnection); }
    void mark(const QString& text)
    {
        QMetaObject::invokeMethod(
            worker, [w = worker, text] { w->mark(text); }, Qt::QueuedConnection);
    }
    // Runs f on the recorder thread and waits for it.
    template <typename F> void onThread(F f)
    {
        // Must not be called from the recorder thread itself, as a blocking call to one's own
        // thread never returns. Because it waits, f may refer to the caller's local variables.
        QMetaObject::invokeMethod(worker, f, Qt::BlockingQueuedConnection);
    }

    bool waitCompleted(int timeoutMs = 60000)
    {
        // wait sees only signals that arrive after it is called, so one that was already received
        // is looked for first.
        return completed->count() > 0 || completed->wait(timeoutMs);
    }
    // Before completion these getters return an empty string or 0. An empty completedError
    // therefore means success only after waitCompleted has returned true.
    QString completedPath() const { return completed->value(0).value(0).toString(); }
    qint64 completedDuration() const { return completed->value(0).value(1).toLongLong(); }
    QString completedError() const { return completed->value(0).value(2).toString(); }

    QList<State> stateSequence() const
    {
        QList<State> result;
        for (const QList<QVariant>& args : *states)
            result << args.at(0).value<State>();
        return result;
    }

    // Descriptions of every sourceChanged so far.
    QStringList sourceTexts() const
    {
        QStringList result;
        for (const QList<QVariant>& args : *sources)
            result << args.at(0).toString();
        return result;
    }
    QJsonObject sourceDetails(int index) const
    {
        // An index past the end gives an empty object, not an error.
        return sources->value(index).value(1).toJsonObject();
    }
    // Waits until a sourceChanged starting with prefix arrives after index from.
    int waitSource(const QString& prefix, int from = 0, int timeoutMs = 10000)
    {
        // Searches the whole list again after each signal or after 100 ms, whichever comes first.
        // The returned index fits sourceDetails, and a later report of the same kind is awaited by
        // passing that index plus one as from. Returns -1 on timeout.
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const QStringList texts = sourceTexts();
            for (int i = from; i < texts.size(); ++i) {
                if (texts.at(i).startsWith(prefix))
                    return i;
            }
            if (clock.elapsed() > timeoutMs)
                return -1;
            sources->wait(100);
        }
    }

    WorkerRelay relay;
    QThread thread;
    // Lives on the thread above. After construction it is reached only through queued or blocking
    // invocations.
    RecorderWorker* worker = nullptr;
    std::unique_ptr<QSignalSpy> states;
    std::unique_ptr<QSignalSpy> completed;
    std::unique_ptr<QSignalSpy> sources;
    std::unique_ptr<QSignalSpy> progress;
    std::unique_ptr<QSignalSpy> began;
    std::unique_ptr<QSignalSpy> marks;
};

inline QString partFile(const QString& name)
{
    // Creates the directory on each call, which does no harm if it exists. The name is given
    // without the part suffix.
    QDir(testRoot()).mkpath(QStringLiteral("recordings"));
    return QDir(testRoot())
        .filePath(QStringLiteral("recordings/") + name + QStringLiteral(".part"));
}

} // namespace tb::test
