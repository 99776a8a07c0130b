/*
 * Reads the test run's settings from the environment on each call, with defaults for variables
 * that are unset or empty.
 */
#include "tests/support/testpaths.h"

#include <QDir>
#include <QStandardPaths>

namespace tb::test {

QString testRoot()
{
    const QString root = qEnvironmentVariable("TEMBREL_TEST_ROOT");
    return root.isEmpty() ? QDir::tempPath() : root;
}

QString tembrelBinary()
{
    const QString fromEnv = qEnvironmentVariable("TEMBREL_BINARY");
    return fromEnv.isEmpty() ? QStringLiteral(TEMBREL_BINARY_DIR "/app/tembrel") : fromEnv;
}

bool onPipeWire()
{
    // The word must match exactly, in lower case; anything else, or nothing, means PulseAudio.
    return qEnvironmentVariable("TEMBREL_TEST_SERVER_KIND") == QLatin1String("pipewire");
}

QString soundServerScript()
{
    return onPipeWire() ? QStringLiteral(TEMBREL_PIPEWIRESERVER_SCRIPT)
                        : QStringLiteral(TEMBREL_SOUNDSERVER_SCRIPT);
}

} // namespace tb::test
