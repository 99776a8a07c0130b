/*
 * Makes three value types known to Qt's meta-type system under their qualified names, for lookup
 * at run time.
 */
#include "core/metatypes.h"

#include "core/audioblock.h"
#include "core/settings.h"
#include "core/state.h"

#include <QMetaType>

namespace tb {

void registerMetaTypes()
{
    qRegisterMetaType<AudioBlock>("tb::AudioBlock");
    qRegisterMetaType<Settings>("tb::Settings");
    qRegisterMetaType<State>("tb::State");
}

} // namespace tb
