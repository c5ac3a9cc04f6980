#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One symbolic link in a folder: its path and where it points, made absolute against the
// folder and cleaned ("." and ".." taken out; the target itself is not looked at).
struct FolderLink
{
    QString link;
    QString target;
};

// The links in a folder such as /sys/class/tty or /dev/serial/by-id, in the folder's
// order; entries that are hidden, or are not links, are left out, and a folder that
// cannot be read has none. Plain readdir() and readlink(): a mocked /sys or /dev
// (umockdev) answers neither statx(), which QDir uses, nor canonical paths, which would
// leave the mock. Nothing is opened but the folder.
QList<FolderLink> folderLinks(const QString &folder);

// The names in a folder, in its order, hidden ones left out; none if it cannot be read.
QStringList folderNames(const QString &folder);
// Where the link folder/name leads, as folderLinks() gives it; none if it is no link.
std::optional<QString> linkTarget(const QString &folder, const QString &name);
