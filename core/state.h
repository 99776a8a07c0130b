/*
 * Defines the states and their QDataStream form, a 32-bit integer, so renumbering a state changes
 * what stored or sent data means.
 */
#pragma once

#include <QDataStream>
#include <QMetaType>

namespace tb {

enum class State : qint32 {
    Idle = 0,
    Starting = 1,
    Recording = 2,
    Paused = 3,
    Finalizing = 4,
    Failed = 5,
};

inline QDataStream& operator<<(QDataStream& stream, State state)
{
    return stream << static_cast<qint32>(state);
}

inline QDataStream& operator>>(QDataStream& stream, State& state)
{
    // A failed read also gives 0, which is Idle; only the stream's status tells the difference.
    qint32 value = 0;
    stream >> value;
    state = static_cast<State>(value);
    return stream;
}

} // namespace tb

Q_DECLARE_METATYPE(tb::State)
