#include "locksearch.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Each lock is a line of some 50 bytes: past this the machine is beyond caring about a
// refusal's wording, and the lock at start decides.
constexpr qint64 tableLimit = 64 << 20;
// A holder with more descriptors than this is not looked into to the end.
constexpr int descriptorLimit = 1 << 20;

QByteArray readSmallFile(const QByteArray &path, qsizetype limit)
{
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {};
    return file.read(limit);
}

// Its command name and effective user, as /proc tells while it lives.
UploadLock::Holder describe(pid_t pid)
{
    UploadLock::Holder holder;
    holder.pid = pid;
    const QByteArray proc = "/proc/" + QByteArray::number(pid);
    holder.program = QString::fromUtf8(readSmallFile(proc + "/comm", 64).trimmed());
    for (const QByteArray &line : readSmallFile(proc + "/status", 16384).split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        // Real, effective, saved and file system user: the effective one is who it acts as.
        const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
        bool ok = false;
        const uint uid = ids.value(1).toUInt(&ok);
        if (ok)
            holder.uid = uid_t(uid);
    }
    return holder;
}

} // namespace

LockSearch::LockSearch(const struct stat &node, pid_t ownPid)
    : m_device(node.st_rdev), m_byNumber(isKnownByNumber(node)), m_ownPid(ownPid)
{
    addNode(node);
}

void LockSearch::addNode(const struct stat &node)
{
    m_nodes.emplace_back(node.st_dev, node.st_ino);
}

bool LockSearch::isKnownByNumber(const struct stat &node)
{
    // Unix98 pty slaves: majors 136 to 143.
    constexpr unsigned ptySlaveMajor = 136, ptySlaveMajors = 8;
    return S_ISCHR(node.st_mode) &&
           (major(node.st_rdev) < ptySlaveMajor ||
            major(node.st_rdev) >= ptySlaveMajor + ptySlaveMajors);
}

LockSearch::GiveUp LockSearch::until(std::chrono::steady_clock::time_point deadline)
{
    return [deadline] { return std::chrono::steady_clock::now() >= deadline; };
}

// "1: FLOCK  ADVISORY  WRITE 1234 00:05:567 0 EOF": the file system's device number in
// hex, then the inode. Waiters ("1: -> FLOCK ...") hold nothing.
std::optional<LockSearch::Entry> LockSearch::parse(const QByteArray &line)
{
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 6 || fields.at(1) != "FLOCK")
        return std::nullopt;
    const QList<QByteArray> node = fields.at(5).split(':');
    bool pidOk = false, majorOk = false, minorOk = false, inodeOk = false;
    Entry entry;
    entry.pid = pid_t(fields.at(4).toLong(&pidOk));
    if (node.size() != 3)
        return std::nullopt;
    const uint high = node.at(0).toUInt(&majorOk, 16);
    const uint low = node.at(1).toUInt(&minorOk, 16);
    entry.fileSystem = makedev(high, low);
    entry.inode = ino_t(node.at(2).toULongLong(&inodeOk));
    if (!pidOk || !majorOk || !minorOk || !inodeOk)
        return std::nullopt;
    return entry;
}

std::optional<dev_t> LockSearch::openDeviceOf(const Entry &entry, const GiveUp &giveUp)
{
    if (entry.pid <= 0)
        return std::nullopt; // in a process namespace we cannot see
    auto known = m_openDevices.find(entry.pid);
    if (known == m_openDevices.end()) {
        std::optional<std::map<std::pair<dev_t, ino_t>, dev_t>> devices;
        const QByteArray path = "/proc/" + QByteArray::number(entry.pid) + "/fd";
        if (DIR *directory = ::opendir(path.constData())) {
            devices.emplace();
            int seen = 0;
            while (const dirent *fd = ::readdir(directory)) {
                struct stat target = {};
                if (fd->d_name[0] != '.' &&
                    ::fstatat(::dirfd(directory), fd->d_name, &target, 0) == 0 &&
                    S_ISCHR(target.st_mode))
                    devices->emplace(std::pair(target.st_dev, target.st_ino), target.st_rdev);
                if (++seen % 256 == 0 && (seen > descriptorLimit || giveUp()))
                    break;
            }
            ::closedir(directory);
        }
        known = m_openDevices.emplace(entry.pid, std::move(devices)).first;
    }
    if (!known->second)
        return std::nullopt;
    const auto device = known->second->find({entry.fileSystem, entry.inode});
    if (device == known->second->end())
        return std::nullopt;
    return device->second;
}

bool LockSearch::isOurs(const Entry &entry, const GiveUp &giveUp, UploadLock::Holder *holder)
{
    if (entry.pid == m_ownPid && m_ownPid > 0)
        return false;
    const bool knownNode =
        std::find(m_nodes.begin(), m_nodes.end(), std::pair(entry.fileSystem, entry.inode)) !=
        m_nodes.end();
    const std::optional<dev_t> openDevice = openDeviceOf(entry, giveUp);
    const bool confirmed = openDevice && (knownNode || (m_byNumber && *openDevice == m_device));
    if (!knownNode && !confirmed)
        return false;
    *holder = confirmed ? describe(entry.pid) : UploadLock::Holder{};
    return true;
}

LockSearch::Outcome LockSearch::run(UploadLock::Holder *holder, const GiveUp &giveUp)
{
    QFile table(QStringLiteral("/proc/locks"));
    if (!table.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return Outcome::Free; // no /proc: nothing to know, the lock at start decides
    QByteArray pending;
    qint64 total = 0;
    UploadLock::Holder found;
    // A page at a time: each read makes the kernel walk its list of locks anew.
    char page[4096];
    for (;;) {
        if (giveUp())
            return Outcome::GaveUp;
        const qint64 got = table.read(page, sizeof page);
        if (got <= 0 || (total += got) > tableLimit)
            return got < 0 || total > tableLimit ? Outcome::GaveUp : Outcome::Free;
        pending.append(page, got);
        qsizetype start = 0;
        for (qsizetype end; (end = pending.indexOf('\n', start)) >= 0; start = end + 1) {
            const std::optional<Entry> entry = parse(pending.mid(start, end - start));
            if (entry && isOurs(*entry, giveUp, &found)) {
                if (holder)
                    *holder = std::move(found);
                return Outcome::Taken;
            }
        }
        pending.remove(0, start);
    }
}
