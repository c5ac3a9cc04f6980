/*
 * Loads Qt's own string table, then the application's, through one helper; only the second result
 * reaches the caller, so a missing Qt table goes unreported.
 */
#include "translations.h"

#include "apppaths.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace {

bool installTranslator(const QString &name, const QString &directory)
{
    // The application object owns the translator, which has to outlive this call while installed.
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QLocale(), name, QStringLiteral("_"), directory)) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}

} // namespace

bool installTranslations(const AppPaths &paths)
{
    installTranslator(QStringLiteral("qt"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    return installTranslator(QStringLiteral("dereriv"), paths.translationsDir());
}
