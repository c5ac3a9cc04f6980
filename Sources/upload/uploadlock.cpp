#include "uploadlock.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace {

// The nodes this process holds the lock of: flock() cannot tell two descriptors of one
// process apart from a port of ours that is open.
std::mutex heldMutex;
std::set<std::pair<dev_t, ino_t>> &heldNodes()
{
    static std::set<std::pair<dev_t, ino_t>> nodes;
    return nodes;
}

bool isHeldHere(dev_t device, ino_t inode)
{
    const std::lock_guard guard(heldMutex);
    return heldNodes().count({device, inode}) > 0;
}

void setHeldHere(dev_t device, ino_t inode, bool held)
{
    const std::lock_guard guard(heldMutex);
    if (held)
        heldNodes().insert({device, inode});
    else
        heldNodes().erase({device, inode});
}

QByteArray readSmallFile(const char *path, qsizetype limit)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {};
    return file.read(limit);
}

// The process that holds a flock() on the node, from /proc/locks ("1: FLOCK  ADVISORY
// WRITE 1234 00:05:567 0 EOF"), where the file is named by its file system's device
// number, in hex, and its inode. Waiters ("1: -> FLOCK ...") hold nothing.
UploadLock::Holder flockHolder(dev_t device, ino_t inode)
{
    UploadLock::Holder holder;
    // Each lock is a line of some 50 bytes; a machine with a million of them is past
    // caring about a refusal's wording.
    const QByteArray locks = readSmallFile("/proc/locks", 64 << 20);
    const QByteArray node = QByteArray::number(major(device), 16).rightJustified(2, '0') + ':' +
                            QByteArray::number(minor(device), 16).rightJustified(2, '0') + ':' +
                            QByteArray::number(quint64(inode));
    for (const QByteArray &line : locks.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) != "FLOCK" || fields.at(5) != node)
            continue;
        bool ok = false;
        const pid_t pid = pid_t(fields.at(4).toLong(&ok));
        if (!ok || pid <= 0)
            continue;
        holder.pid = pid;
        break;
    }
    if (holder.pid == 0)
        return holder;
    const QByteArray proc = "/proc/" + QByteArray::number(holder.pid);
    holder.program = QString::fromUtf8(readSmallFile((proc + "/comm").constData(), 64).trimmed());
    for (const QByteArray &line :
         readSmallFile((proc + "/status").constData(), 16384).split('\n')) {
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

bool UploadLock::Holder::isThisProcess() const
{
    return pid == ::getpid();
}

UploadLock::UploadLock(UploadLock &&other) noexcept
    : m_state(std::exchange(other.m_state, State::Released)),
      m_error(std::exchange(other.m_error, 0)), m_holder(std::exchange(other.m_holder, {})),
      m_node(std::move(other.m_node)), m_device(std::exchange(other.m_device, 0)),
      m_inode(std::exchange(other.m_inode, 0)),
      m_throughOwnPort(std::exchange(other.m_throughOwnPort, false))
{
}

UploadLock &UploadLock::operator=(UploadLock &&other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::exchange(other.m_state, State::Released);
        m_error = std::exchange(other.m_error, 0);
        m_holder = std::exchange(other.m_holder, {});
        m_node = std::move(other.m_node);
        m_device = std::exchange(other.m_device, 0);
        m_inode = std::exchange(other.m_inode, 0);
        m_throughOwnPort = std::exchange(other.m_throughOwnPort, false);
    }
    return *this;
}

UploadLock::~UploadLock()
{
    release();
}

void UploadLock::release()
{
    if (m_state == State::Held)
        setHeldHere(m_device, m_inode, false);
    m_node.reset();
    m_state = State::Released;
    m_error = 0;
    m_holder = {};
    m_throughOwnPort = false;
}

void UploadLock::retake()
{
    if (m_state == State::Held && m_throughOwnPort && ::flock(m_node.get(), LOCK_EX | LOCK_NB) == 0)
        m_throughOwnPort = false;
}

UploadLock UploadLock::take(const QString &devicePath)
{
    UploadLock lock;
    const auto unavailable = [&lock](int error) {
        lock.m_node.reset();
        lock.m_state = State::Unavailable;
        lock.m_error = error;
        return std::move(lock);
    };
    // Non-blocking: a modem's carrier line must not hold the open up.
    lock.m_node.reset(::open(QFile::encodeName(devicePath).constData(),
                             O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!lock.m_node)
        return unavailable(errno);
    struct stat node = {};
    if (::fstat(lock.m_node.get(), &node) != 0)
        return unavailable(errno);
    lock.m_device = node.st_dev;
    lock.m_inode = node.st_ino;
    const auto takenElsewhere = [&lock](Holder holder) {
        lock.m_node.reset();
        lock.m_state = State::TakenElsewhere;
        lock.m_holder = std::move(holder);
        return std::move(lock);
    };
    const std::lock_guard guard(heldMutex);
    if (heldNodes().count({node.st_dev, node.st_ino}) > 0)
        return takenElsewhere(Holder{::getpid(), ::geteuid(), {}});
    if (::flock(lock.m_node.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return unavailable(errno);
        Holder holder = flockHolder(node.st_dev, node.st_ino);
        if (!holder.isThisProcess())
            return takenElsewhere(std::move(holder));
        lock.m_throughOwnPort = true; // a port of ours is open; no other copy can get in
    }
    heldNodes().insert({node.st_dev, node.st_ino});
    lock.m_state = State::Held;
    return lock;
}

bool UploadLock::isTakenElsewhere(const QString &devicePath, Holder *holder)
{
    struct stat node = {};
    if (::stat(QFile::encodeName(devicePath).constData(), &node) != 0)
        return false;
    Holder found = isHeldHere(node.st_dev, node.st_ino) ? Holder{::getpid(), ::geteuid(), {}}
                                                        : flockHolder(node.st_dev, node.st_ino);
    // An open port of ours holds it, and does not keep us from uploading.
    if (found.pid == 0 || (found.isThisProcess() && !isHeldHere(node.st_dev, node.st_ino)))
        return false;
    if (holder)
        *holder = std::move(found);
    return true;
}
