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

QString soundServerScript()
{
    return QStringLiteral(TEMBREL_SOUNDSERVER_SCRIPT);
}

} // namespace tb::test
