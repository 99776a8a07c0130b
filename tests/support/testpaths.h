#pragma once

#include <QString>

namespace tb::test {

// The folder run-isolated.sh made for this test run (removed afterwards).
QString testRoot();
// The built application binary.
QString tembrelBinary();
// The script that starts and stops private sound servers.
QString soundServerScript();

} // namespace tb::test
