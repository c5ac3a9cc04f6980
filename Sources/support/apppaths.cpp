/*
 * Derives installed paths by joining fixed subdirectories onto one cleaned prefix, without
 * checking that anything exists there.
 */
#include "apppaths.h"

#include <QDir>

AppPaths::AppPaths(const QString &prefix) : m_prefix(QDir::cleanPath(prefix)) {}

AppPaths AppPaths::fromExecutableDir(const QString &binDir)
{
    // The constructor's cleanPath() folds the "..": /opt/x/bin gives /opt/x/bin/.., which is
    // stored as /opt/x.
    return AppPaths(QDir(binDir).absoluteFilePath(QStringLiteral("..")));
}

QString AppPaths::resourcesDir() const
{
    return m_prefix + QStringLiteral("/share/dereriv");
}

QString AppPaths::resourcePath(const QString &fileName) const
{
    return resourcesDir() + QLatin1Char('/') + fileName;
}

QString AppPaths::auxiliaryExecutable(const QString &name) const
{
    return m_prefix + QStringLiteral("/libexec/dereriv/") + name;
}

QString AppPaths::translationsDir() const
{
    return resourcePath(QStringLiteral("translations"));
}
