/*
 * Turns the paths that AppPaths builds, and two results the caller passes in, into four info
 * lines. The file system is asked only for link, execute and read status; the profile count and
 * the translations flag are reported as given. Nothing is returned, so a file that is not found
 * changes only the wording of its line.
 */
#include "startupreport.h"

#include "apppaths.h"

#include <QFileInfo>
#include <QLocale>
#include <QLoggingCategory>

namespace {
// With QtWarningMsg as the lowest level enabled by default, info lines stay off until a logging
// rule turns them on.
Q_LOGGING_CATEGORY(startup, "dereriv.startup", QtWarningMsg)

QString state(bool good, const char *yes, const char *no)
{
    return QLatin1String(good ? yes : no);
}
} // namespace

void reportStartup(const AppPaths &paths, int profileCount, bool translationsLoaded)
{
    // Leaving here spares an everyday start the file queries below.
    if (!startup().isInfoEnabled())
        return;
    // An installed catalogue is a link to the configuration file that users edit.
    const QFileInfo catalogue(paths.resourcePath(QStringLiteral("devices.json")));
    // A dangling link still counts as a link, so its target is shown even when nothing is there.
    const QString catalogueName = catalogue.isSymLink()
                                      ? QStringLiteral("%1 -> %2").arg(catalogue.filePath(),
                                                                       catalogue.symLinkTarget())
                                      : catalogue.filePath();
    qCInfo(startup).noquote() << QStringLiteral("catalogue %1: %2 profiles")
                                     .arg(catalogueName)
                                     .arg(profileCount);
    qCInfo(startup).noquote() << QStringLiteral("string table for %1 in %2: %3")
                                     .arg(QLocale().name(), paths.translationsDir(),
                                          state(translationsLoaded, "loaded", "none"));
    const QFileInfo programmer(paths.auxiliaryExecutable(QStringLiteral("avrdude")));
    qCInfo(startup).noquote() << QStringLiteral("programmer %1: %2")
                                     .arg(programmer.filePath(),
                                          state(programmer.isExecutable(), "executable", "missing"));
    const QFileInfo configuration(paths.resourcePath(QStringLiteral("etc/avrdude.conf")));
    qCInfo(startup).noquote() << QStringLiteral("programmer configuration %1: %2")
                                     .arg(configuration.filePath(),
                                          state(configuration.isReadable(), "readable", "missing"));
}
