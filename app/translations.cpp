/*
 * Picks catalogs by the most wanted language and installs them in the application object. Each
 * translator bears its catalog's name as object name, which is how a later call finds it and does
 * not install it twice.
 */
#include "app/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace tb {

namespace {

constexpr auto kEnglishCatalog = "tembrel_en";
// Built from translations/tembrel_en.ts into the program's resources.
constexpr auto kOwnFolder = ":/translations";
constexpr auto kLanguageVariable = "TEMBREL_LANGUAGE";

// Only the first entry counts: "ru-RU" first is Russian, "en" followed by "ru" is not, and neither
// is an empty list.
bool speaksRussian(const QStringList& languages)
{
    return !languages.isEmpty() && languages.constFirst().startsWith(QLatin1String("ru"));
}

} // namespace

QStringList preferredLanguages()
{
    const QString own = qEnvironmentVariable(kLanguageVariable);
    // "en:ru" gives "en" and "ru"; an empty variable falls through to the system's languages.
    if (!own.isEmpty())
        return own.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return QLocale::system().uiLanguages();
}

QStringList installTranslations(const QStringList& languages)
{
    const QString qtFolder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    QList<std::pair<QString, QString>> catalogs;
    if (speaksRussian(languages)) {
        catalogs = {{QStringLiteral("qtbase_ru"), qtFolder},
                    {QStringLiteral("qtmultimedia_ru"), qtFolder}};
    } else {
        catalogs = {{QString::fromLatin1(kEnglishCatalog), QString::fromLatin1(kOwnFolder)}};
    }
    QStringList loaded;
    for (const auto& [catalog, folder] : catalogs) {
        // Start-up may run more than once in one process (the tests do).
        if (QCoreApplication::instance()->findChild<QTranslator*>(catalog,
                                                                  Qt::FindDirectChildrenOnly)) {
            loaded << catalog;
            continue;
        }
        auto* translator = new QTranslator(QCoreApplication::instance());
        translator->setObjectName(catalog);
        // A translator that fails either step is deleted, so that the lookup by name does not
        // report it as loaded next time.
        if (translator->load(catalog, folder) && QCoreApplication::installTranslator(translator)) {
            loaded << catalog;
        } else {
            delete translator;
        }
    }
    return loaded;
}

} // namespace tb
