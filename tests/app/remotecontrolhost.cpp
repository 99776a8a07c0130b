/*
 * Joins a remote control to the process's standard streams, so that another process can watch and
 * steer it through pipes. Signals of the control become lines on standard output, and lines on
 * standard input become its state. Both directions run in one event loop, which starts only once
 * the service is registered.
 */
#include "app/remotecontrol.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>

// A stand-in for the running program: publishes the remote control for the
// library given as its argument, writes one line for every request it gets
// ("start", "stop", …, "raise", "mark <text>") and takes "state <name>" lines on its input.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (app.arguments().size() < 2)
        return 2;
    tb::RemoteControl remote(app.arguments().at(1));

    QTextStream out(stdout);
    // Qt::endl flushes as well as ending the line, so a reader on a pipe gets each request at
    // once.
    const auto report = [&out](const char* line) { out << line << Qt::endl; };
    QObject::connect(&remote, &tb::RemoteControl::startRequested, [&] { report("start"); });
    QObject::connect(&remote, &tb::RemoteControl::stopRequested, [&] { report("stop"); });
    QObject::connect(&remote, &tb::RemoteControl::pauseRequested, [&] { report("pause"); });
    QObject::connect(&remote, &tb::RemoteControl::resumeRequested, [&] { report("resume"); });
    QObject::connect(&remote, &tb::RemoteControl::toggleRequested, [&] { report("toggle"); });
    QObject::connect(&remote, &tb::RemoteControl::raiseRequested, [&] { report("raise"); });
    QObject::connect(&remote, &tb::RemoteControl::markRequested,
                     [&](const QString& text) { out << "mark " << text << Qt::endl; });

    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        return 2;
    QSocketNotifier notifier(fileno(stdin), QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        // A blank line and the end of input both come out empty here, so closing the input ends
        // the program.
        const QByteArray line = input.readLine().trimmed();
        if (line.isEmpty()) {
            app.quit();
            return;
        }
        // Tries the states from 0 up to Failed, which must stay the last one; an unknown name
        // changes nothing.
        for (int state = 0; state <= static_cast<int>(tb::State::Failed); ++state) {
            if (line == "state " + tb::RemoteControl::stateName(tb::State(state)).toLatin1())
                remote.setState(tb::State(state));
        }
    });

    QString error;
    if (!remote.registerService(error)) {
        out << "error: " << error << Qt::endl;
        return 1;
    }
    report("ready");
    return app.exec();
}
