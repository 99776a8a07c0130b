#pragma once

#include <QString>

namespace tb::test {

// The folder run-isolated.sh made for this test run (removed afterwards).
QString testRoot();
// The built application binary.
QString tembrelBinary();
// Whether the tests run against pipewire-pulse (TEMBREL_TEST_SERVER_KIND is
// "pipewire") rather than PulseAudio.
bool onPipeWire();
// The script that starts and stops private sound servers of that kind.
QString soundServerScript();

} // namespace tb::test
