#pragma once

#include <QString>

namespace tb {

// The file of a call's two sides is named after the call's own file, so that
// whatever finds, renames, recovers or deletes one finds the other.
constexpr char kTracksInfix[] = ".tracks";

// "<stem>.tracks.<format>" for "<stem>.<format>", keeping a ".part" at the
// end where the call's file has one.
QString tracksPathFor(const QString& callPath);

} // namespace tb
