#include "app/applicationicon.h"

#include <array>

namespace tb {

namespace {

// The sizes resources/icons holds (scripts/make-icon.py --theme draws them).
constexpr std::array kIconSizes{16, 22, 24, 32, 48, 64, 128, 256, 512};

} // namespace

QIcon applicationIcon()
{
    QIcon icon;
    for (const int size : kIconSizes)
        icon.addFile(QStringLiteral(":/icons/tembrel-%1.png").arg(size), QSize(size, size));
    return icon;
}

} // namespace tb
