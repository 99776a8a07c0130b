#pragma once

#include "core/engine.h"

namespace tb::test::loss {

// The calls of the loss test and benchmark: one tone per card and one for the
// microphone, each a whole number of cycles in a 10 ms window, so no tone
// leaks into another's measure. pipewire-pulse may move the first card's
// player to the second along with the default, and two players of one tone on
// one card may cancel out, hence a tone of its own for the second card.
constexpr double kOtherSideHz = 400.0;
constexpr double kSecondCardHz = 600.0;
constexpr double kMicrophoneHz = 1000.0;
constexpr double kAmplitude = 0.3;
// Heard while at least this share of the tone's level is there.
constexpr double kPresent = 0.5;
// The file's last stretch may end while its blocks are still on their way.
constexpr int kTailWindows = 30;
// A null sink renders up to two seconds ahead before anything asks it for
// less, so a program started within that time hears it only after it: the
// program is older than that when the call starts.
constexpr int kProgramAgeMs = 2500;
constexpr int kPartMs = 1500;
constexpr int kPausedMs = 1000;
constexpr qint64 kStartGoalMs = 50;
constexpr qint64 kResumeGoalMs = 50;
constexpr qint64 kSwitchGoalMs = 150;

} // namespace tb::test::loss
