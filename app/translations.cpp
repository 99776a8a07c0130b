#include "app/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace tb {

QStringList installQtTranslations()
{
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    QStringList loaded;
    for (const QString& catalog :
         {QStringLiteral("qtbase_ru"), QStringLiteral("qtmultimedia_ru")}) {
        // Start-up may run more than once in one process (the tests do).
        if (QCoreApplication::instance()->findChild<QTranslator*>(catalog,
                                                                  Qt::FindDirectChildrenOnly)) {
            loaded << catalog;
            continue;
        }
        auto* translator = new QTranslator(QCoreApplication::instance());
        translator->setObjectName(catalog);
        if (translator->load(catalog, folder) && QCoreApplication::installTranslator(translator)) {
            loaded << catalog;
        } else {
            delete translator;
        }
    }
    return loaded;
}

} // namespace tb
