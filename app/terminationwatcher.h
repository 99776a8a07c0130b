#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace tb {

// Turns the signals a desktop sends at log-out or shutdown (SIGTERM, SIGHUP)
// and Ctrl+C in a terminal (SIGINT) into an ordinary quit of the event loop,
// so that a call in progress is stopped and stored as on a normal close
// instead of being cut off. One instance at a time.
class TerminationWatcher : public QObject
{
    Q_OBJECT

public:
    explicit TerminationWatcher(QObject* parent = nullptr);
    ~TerminationWatcher() override;

signals:
    void terminationRequested(int signalNumber);

private:
    void readSignal();

    std::unique_ptr<QSocketNotifier> notifier;
};

} // namespace tb
