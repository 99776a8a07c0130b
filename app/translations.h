#pragma once

#include <QStringList>

namespace tb {

// The desktop's languages, most wanted first; TEMBREL_LANGUAGE (for example
// "en" or "ru"), when set, names the program's own instead.
QStringList preferredLanguages();

// The program speaks Russian, its source language, with Qt's own Russian
// texts loaded from Qt's translations folder, so that the standard buttons
// and dialogs (Yes/No, the file dialog and its questions) speak it too. For
// any other language it speaks English, and so does Qt untranslated. The
// translators belong to the application object. Returns the catalogs that
// were found.
QStringList installTranslations(const QStringList& languages = preferredLanguages());

} // namespace tb
