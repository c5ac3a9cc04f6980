#pragma once

#include <QString>

// Where the application's resources and auxiliary executables live. Everything is
// found from the installation prefix, which is the parent of the executable's
// directory (<prefix>/bin/dereriv), so neither the working directory nor PATH matter.
class AppPaths
{
public:
    explicit AppPaths(const QString &prefix);
    static AppPaths fromExecutableDir(const QString &binDir);

    QString prefix() const { return m_prefix; }
    QString resourcesDir() const;                                // <prefix>/share/dereriv
    QString resourcePath(const QString &fileName) const;         // inside resourcesDir()
    QString auxiliaryExecutable(const QString &name) const;      // <prefix>/libexec/dereriv/<name>
    QString translationsDir() const;                             // <prefix>/share/dereriv/translations

private:
    QString m_prefix;
};
