// Records until it is killed, for the crash-loss benchmark.
//   bench_recorderchild worker <opus|mp3|wav> <file.part>
//       the recorder worker on a recorder thread, as the window runs it
//   bench_recorderchild bare <opus|mp3|wav> <file.part>
//       the live encoder alone, fed in real time without any render lag
// Prints "began <steady-clock ns>" once the file's timeline has started, so
// the parent can count the seconds the file ought to hold.

#include "core/audioformat.h"
#include "core/engine.h"
#include "core/metatypes.h"
#include "core/settings.h"
#include "core/steadyclock.h"
#include "media/encoder.h"
#include "recorder/recorderworker.h"

#include <QCoreApplication>
#include <QList>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

using namespace tb;

namespace {

constexpr int kFeedIntervalMs = 20;
constexpr double kToneHz = 440.0;
constexpr double kToneAmplitude = 0.3;

// Runs on the main thread in both modes, once the caller knows the time from which the parent
// should count.
void announce(qint64 startNs)
{
    std::printf("began %lld\n", static_cast<long long>(startNs));
    // Stdout to a pipe is block buffered, so without the flush the line would stay in this process
    // and be lost when SIGKILL ends it.
    std::fflush(stdout);
}

// Returns only if the recording ends by itself, because nothing here asks the worker to stop.
int runWorker(QCoreApplication& app, AudioFormat format, const QString& partPath)
{
    registerMetaTypes();
    QThread thread;
    thread.setObjectName(QStringLiteral("recorder"));
    auto* worker = new RecorderWorker;
    worker->moveToThread(&thread);
    // The time is read when the main thread handles the queued signal.
    QObject::connect(
        worker, &RecorderWorker::began, &app, [] { announce(steadyNowNs()); },
        Qt::QueuedConnection);
    // No stop is ever requested, so any completion counts as a failure here, even one with an
    // empty error text.
    QObject::connect(
        worker, &RecorderWorker::completed, &app,
        [&app](const QString&, qint64, const QString& error) {
            std::fprintf(stderr, "completed early: %s\n", qPrintable(error));
            app.exit(1);
        },
        Qt::QueuedConnection);
    thread.start();

    Settings settings;
    settings.format = format;
    // The call runs later, from the recorder thread's own event loop, so the settings and the path
    // are captured by value.
    QMetaObject::invokeMethod(
        worker, [worker, settings, partPath] { worker->begin(settings, partPath); },
        Qt::QueuedConnection);
    const int result = app.exec();
    // The worker has to die on the thread it lives on, while that thread's event loop still runs.
    // After quit() nobody would serve the blocking call and it would hang.
    QMetaObject::invokeMethod(
        worker, [worker] { delete worker; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    return result;
}

int runBare(QCoreApplication& app, AudioFormat format, const QString& partPath)
{
    Encoder encoder;
    QString error;
    if (!encoder.start(partPath, format, QDateTime::currentDateTimeUtc(), error)) {
        std::fprintf(stderr, "encoder: %s\n", qPrintable(error));
        return 1;
    }
    // Taken after the encoder has started, so its launch time does not count as audio owed.
    const qint64 start = steadyNowNs();
    qint64 written = 0;
    QTimer feed;
    feed.setTimerType(Qt::PreciseTimer);
    feed.setInterval(kFeedIntervalMs);
    QObject::connect(&feed, &QTimer::timeout, &app, [&] {
        // The frames owed follow from the elapsed time, not from the number of ticks: a tick that
        // comes 50 ms after the last one writes 50 ms of audio, so timer jitter never adds up.
        // Multiplying before dividing keeps the fractions of a second.
        const qint64 due = (steadyNowNs() - start) * kEngineRate / kNsPerSecond;
        QList<float> samples(due - written);
        for (float& sample : samples) {
            // The phase comes from the running frame count, so the sine continues without a jump
            // from one batch to the next.
            sample = float(kToneAmplitude *
                           std::sin(2.0 * M_PI * kToneHz * double(written) / kEngineRate));
            ++written;
        }
        QString message;
        if (!encoder.write(samples, message)) {
            std::fprintf(stderr, "encoder: %s\n", qPrintable(message));
            app.exit(1);
        }
    });
    QObject::connect(&encoder, &Encoder::failed, &app, [&app](const QString& message) {
        std::fprintf(stderr, "encoder: %s\n", qPrintable(message));
        app.exit(1);
    });
    feed.start();
    // The same start that the feed counts from. The first batch is written only once exec() runs
    // the timer.
    announce(start);
    return app.exec();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: %s worker|bare opus|mp3|wav <file.part>\n", argv[0]);
        return 2;
    }
    const AudioFormat format = formatFromText(arguments.at(2));
    if (arguments.at(1) == QLatin1String("worker"))
        return runWorker(app, format, arguments.at(3));
    return runBare(app, format, arguments.at(3));
}
