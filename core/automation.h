#pragma once

#include <QString>
#include <QStringList>

namespace tb {

// What Tembrel does on its own around calls: starting and stopping a
// recording when an application holds a call, and a command run after each
// call. Kept apart from Settings, which is what the recorder is handed.
struct Automation
{
    static constexpr int kDefaultStartDelayMs = 2000;
    static constexpr int kDefaultStopDelayMs = 5000;

    bool enabled = false;
    // Application ids as the catalog names them; empty means any application.
    QStringList applications;
    int startDelayMs = kDefaultStartDelayMs;
    int stopDelayMs = kDefaultStopDelayMs;
    // A command line with %f, %t, %d and %j; empty runs nothing.
    QString afterCall;
};

} // namespace tb
