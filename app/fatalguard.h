#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace tb {

// A library failure inside an event handler cannot travel through Qt's event
// dispatch; guarded handlers hand it to one process-wide callback, which ends
// the application with the launch's critical box.
class FatalGuard
{
public:
    static void setHandler(std::function<void(const QString&)> handler);
    static void report(const std::exception& e);
};

// Wraps a handler so that a library exception ends the application.
template <typename F> auto guarded(F f)
{
    return [f](auto&&... args) {
        try {
            // Signals may carry more arguments than the handler takes.
            if constexpr (std::is_invocable_v<F, decltype(args)...>)
                f(std::forward<decltype(args)>(args)...);
            else
                f();
        } catch (const std::exception& e) {
            FatalGuard::report(e);
        }
    };
}

} // namespace tb
