/*
 * Reads all of a folder's names and closes it before following any of them with readlink(), so an
 * entry that vanishes in between is left out like one that is no link.
 */
#include "folderlinks.h"

#include <QDir>
#include <QFile>

#include <climits>

#include <dirent.h>
#include <unistd.h>

QList<FolderLink> folderLinks(const QString &folder)
{
    QList<FolderLink> links;
    for (const QString &name : folderNames(folder))
        if (std::optional<QString> target = linkTarget(folder, name))
            links.append({folder + QLatin1Char('/') + name, *std::move(target)});
    return links;
}

QStringList folderNames(const QString &folder)
{
    QStringList names;
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return names;
    while (const dirent *entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            names << QFile::decodeName(entry->d_name);
    ::closedir(dir);
    return names;
}

// For example, ../../ttyUSB0 in /dev/serial/by-id comes out as /dev/ttyUSB0.
std::optional<QString> linkTarget(const QString &folder, const QString &name)
{
    const QByteArray link = QFile::encodeName(folder + QLatin1Char('/') + name);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.constData(), target, sizeof target);
    // readlink() cuts a long target short without an error, so a full buffer may hold only part of
    // the path and counts as no link.
    if (length <= 0 || length == ssize_t(sizeof target))
        return std::nullopt;
    // A relative target is relative to the folder that holds the link.
    return QDir::cleanPath(QDir(folder).filePath(QFile::decodeName(QByteArray(target, length))));
}
