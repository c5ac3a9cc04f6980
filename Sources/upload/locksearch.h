#pragma once

#include "uploadlock.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <sys/types.h>

// Looks through /proc/locks for a flock() on any node of one device: the node a path
// names, or another node with the same major and minor (a second mknod of it, a
// container's /dev). /proc/locks names each locked file by its file system and inode
// only; a locked inode that is not one of the nodes we know is taken for the device
// when its holder has it open as a character device of the same number, which we can
// see only in /proc/PID/fd of a process we may look into.
//
// The file is as long as the machine has locks, and any user can make it long; the
// kernel takes seconds to produce a hundred thousand lines. So the search reads it a
// page at a time and asks giveUp between pages and between a holder's descriptors; it
// is for a thread that can wait, or for a caller that bounds it in time.
//
// A holder is named only when it is confirmed: it has the locked inode open now. A lock
// outlives the process that took it when that process forked (the kernel keeps the
// taker's pid, which may since belong to another); such a holder stays unnamed (pid 0).
class LockSearch
{
public:
    using Outcome = UploadLock::Look;
    using GiveUp = UploadLock::GiveUp;

    // The device of node, and node's own file; the search reports no entry of ownPid.
    LockSearch(const struct stat &node, pid_t ownPid);
    // Another node known to be the same device.
    void addNode(const struct stat &node);

    Outcome run(UploadLock::Holder *holder, const GiveUp &giveUp);

    // Whether node's device is the same wherever its number is: a character device, but
    // not a pty's slave, whose numbers each devpts instance (a container's, a chroot's)
    // gives anew, and which opens only through its own devpts node anyway.
    static bool isKnownByNumber(const struct stat &node);

    // A giveUp that says so from the given time on.
    static GiveUp until(std::chrono::steady_clock::time_point deadline);

private:
    struct Entry
    {
        pid_t pid = 0;
        dev_t fileSystem = 0;
        ino_t inode = 0;
    };
    static std::optional<Entry> parse(const QByteArray &line);
    // The entry's device number, when its holder is seen to have it open; nullopt when
    // the holder cannot be looked into or does not have it open.
    std::optional<dev_t> openDeviceOf(const Entry &entry, const GiveUp &giveUp);
    bool isOurs(const Entry &entry, const GiveUp &giveUp, UploadLock::Holder *holder);

    dev_t m_device = 0;
    bool m_byNumber = false;
    pid_t m_ownPid = 0;
    std::vector<std::pair<dev_t, ino_t>> m_nodes;
    // The character devices each holder looked into has open, by file system and inode;
    // nullopt for one we may not look into.
    std::map<pid_t, std::optional<std::map<std::pair<dev_t, ino_t>, dev_t>>> m_openDevices;
};
