#pragma once

#include <QObject>

#include <functional>

namespace tb {

// The platform's microphone permission. Qt gained a permission interface in
// 6.5; older builds report what Qt reports on Linux, where no permission is
// asked for: granted.
class MicrophonePermission
{
public:
    enum class Status { Undetermined, Granted, Denied };

    static Status status();
    // Asks the platform; answer(granted) runs on context's thread.
    static void request(QObject* context, std::function<void(bool granted)> answer);
};

} // namespace tb
