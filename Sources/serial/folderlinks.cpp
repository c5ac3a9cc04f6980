/*
 * Lists a folder's symbolic links by trying readlink() on each entry that is not hidden, its
 * failure being what sorts out the rest. In /dev/serial/by-id, a target of ../../ttyUSB0 comes out
 * as /dev/ttyUSB0.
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
    const QByteArray path = QFile::encodeName(folder);
    DIR *dir = ::opendir(path.constData());
    if (!dir)
        return links;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const QByteArray link = path + '/' + entry->d_name;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(link.constData(), target, sizeof target);
        // readlink() adds no terminator and cuts silently, so a full buffer may hold a partial
        // target and is skipped.
        if (length <= 0 || length == ssize_t(sizeof target))
            continue;
        // A relative target is relative to the folder that holds the link.
        const QString resolved =
            QDir::cleanPath(QDir(folder).filePath(QFile::decodeName(QByteArray(target, length))));
        links.append({QFile::decodeName(link), resolved});
    }
    ::closedir(dir);
    return links;
}
