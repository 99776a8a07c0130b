#pragma once

#include <QStringList>

namespace tb {

// Loads Qt's own Russian texts from Qt's translations folder, so that the
// standard buttons and dialogs (Yes/No, the file dialog and its questions)
// speak the same language as the rest of the program. The translators belong
// to the application object. Returns the catalogs that were found.
QStringList installQtTranslations();

} // namespace tb
