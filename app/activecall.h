#pragma once

#include "core/recording.h"

namespace tb {

// What the journal must know of the recorder: whether it is idle, and the call
// it is writing (an empty id when there is none), which nothing may play,
// delete or overwrite.
class ActiveCall
{
public:
    virtual ~ActiveCall() = default;
    virtual bool recorderIdle() const = 0;
    virtual const Recording& activeCall() const = 0;
};

} // namespace tb
