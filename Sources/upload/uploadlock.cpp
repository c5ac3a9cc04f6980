#include "uploadlock.h"

#include "backgroundwork.h"
#include "locksearch.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// The nodes this process holds the lock of: flock() cannot tell two descriptors of one
// process apart from a port of ours that is open. Never destroyed: a close in the
// background that the process's end did not wait for may still let go of its node.
std::mutex heldMutex;
std::set<std::pair<dev_t, ino_t>> &heldNodes()
{
    static auto *const nodes = new std::set<std::pair<dev_t, ino_t>>;
    return *nodes;
}

bool isHeldHere(const std::pair<dev_t, ino_t> &key)
{
    const std::lock_guard guard(heldMutex);
    return heldNodes().count(key) > 0;
}

void setHeldHere(const std::pair<dev_t, ino_t> &key, bool held)
{
    const std::lock_guard guard(heldMutex);
    if (held)
        heldNodes().insert(key);
    else
        heldNodes().erase(key);
}

// Closing a tty may wait for its output to drain (closing_wait, 30 s by default, on a
// stalled USB line): the descriptors close on a thread of their own. Nothing unlocks
// before: the flock goes with the close itself, and this process counts the board as
// its own until the close has returned.
void closeInBackground(UniqueFd node, UniqueFd deviceNode,
                       std::optional<std::pair<dev_t, ino_t>> held)
{
    struct Closing
    {
        UniqueFd node;
        UniqueFd deviceNode;
        std::optional<std::pair<dev_t, ino_t>> held;
        void close()
        {
            node.reset();
            deviceNode.reset();
            if (held)
                setHeldHere(*std::exchange(held, std::nullopt), false);
        }
    };
    const auto closing =
        std::make_shared<Closing>(Closing{std::move(node), std::move(deviceNode), held});
    try {
        BackgroundWork::run([closing] { closing->close(); });
    } catch (const std::system_error &) {
        closing->close(); // no thread to be had: here, then
    }
}

// Two nodes of one character device are one board: their key is the device's number.
std::pair<dev_t, ino_t> deviceKey(const struct stat &node)
{
    if (LockSearch::isKnownByNumber(node))
        return {node.st_rdev, ~ino_t(0)}; // no inode is all ones
    return {node.st_dev, node.st_ino};
}

// The device's own node: udev's link for its number, else the node the kernel names for
// it in /dev (a container's /dev made with mknod may have neither).
QByteArray deviceNodePath(dev_t device)
{
    const QByteArray number = QByteArray::number(major(device)) + ':' +
                              QByteArray::number(minor(device));
    const QByteArray udevLink = "/dev/char/" + number;
    if (::access(udevLink.constData(), F_OK) == 0)
        return udevLink;
    QFile uevent(QString::fromLatin1("/sys/dev/char/" + number + "/uevent"));
    if (!uevent.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : uevent.read(4096).split('\n')) {
        // A kernel name with a dot-dot would lead out of /dev.
        if (line.startsWith("DEVNAME=") && !line.contains(".."))
            return "/dev/" + line.mid(8);
    }
    return {};
}

// Whether other, the device's own node, is another inode of node's device.
bool isOtherNodeOf(const struct stat &other, const struct stat &node)
{
    return LockSearch::isKnownByNumber(node) && S_ISCHR(other.st_mode) &&
           other.st_rdev == node.st_rdev &&
           (other.st_dev != node.st_dev || other.st_ino != node.st_ino);
}

// A descriptor of this process other than fd holds a flock on fd's file: an open port of
// ours (SerialPort keeps one only while it holds the lock). /proc/self/fdinfo lists the
// locks taken through each descriptor.
bool isLockedByOwnPort(int fd, const struct stat &node)
{
    DIR *directory = ::opendir("/proc/self/fd");
    if (!directory)
        return false;
    bool found = false;
    while (const dirent *entry = ::readdir(directory)) {
        bool ok = false;
        const int other = QByteArray(entry->d_name).toInt(&ok);
        struct stat file = {};
        if (!ok || other == fd || other == ::dirfd(directory) || ::fstat(other, &file) != 0 ||
            file.st_dev != node.st_dev || file.st_ino != node.st_ino)
            continue;
        QFile info(QStringLiteral("/proc/self/fdinfo/%1").arg(other));
        if (info.open(QIODevice::ReadOnly) && info.read(65536).contains(" FLOCK ")) {
            found = true;
            break;
        }
    }
    ::closedir(directory);
    return found;
}

// Opened only to lock it, and only by take(): opening a tty raises DTR.
UniqueFd openDeviceNode(const struct stat &node, LockSearch *search)
{
    if (!LockSearch::isKnownByNumber(node))
        return {};
    const QByteArray path = deviceNodePath(node.st_rdev);
    if (path.isEmpty())
        return {};
    UniqueFd fd(::open(path.constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat other = {};
    if (!fd || ::fstat(fd.get(), &other) != 0 || !isOtherNodeOf(other, node))
        return {};
    search->addNode(other);
    return fd;
}

// The look's search: node and the device's own node, which it never opens. Entries of this
// process are an open port of ours, which does not keep us from uploading.
LockSearch searchFor(const struct stat &node)
{
    LockSearch search(node, ::getpid());
    struct stat deviceNode = {};
    if (const QByteArray path = deviceNodePath(node.st_rdev);
        LockSearch::isKnownByNumber(node) && !path.isEmpty() &&
        ::stat(path.constData(), &deviceNode) == 0 &&
        isOtherNodeOf(deviceNode, node))
        search.addNode(deviceNode);
    return search;
}

// The search on a thread of its own, waited for at most lookBound: one read of a long
// /proc/locks can take the kernel far longer than that. The thread owns what it uses, and
// ends at its next page once given up.
UploadLock::Look boundedSearch(LockSearch search, UploadLock::Holder *holder)
{
    struct Outcome
    {
        std::mutex mutex;
        std::condition_variable ended;
        std::optional<UploadLock::Look> look;
        UploadLock::Holder holder;
        std::atomic<bool> givenUp = false;
    };
    const auto outcome = std::make_shared<Outcome>();
    std::thread([outcome, search = std::move(search)]() mutable {
        UploadLock::Holder found;
        const UploadLock::Look look =
            search.run(&found, [&outcome] { return outcome->givenUp.load(); });
        const std::lock_guard guard(outcome->mutex);
        outcome->look = look;
        outcome->holder = std::move(found);
        outcome->ended.notify_all();
    }).detach();
    std::unique_lock guard(outcome->mutex);
    if (!outcome->ended.wait_for(guard, UploadLock::lookBound,
                                 [&outcome] { return outcome->look.has_value(); })) {
        outcome->givenUp = true;
        return UploadLock::Look::GaveUp;
    }
    if (holder)
        *holder = outcome->holder;
    return *outcome->look;
}

} // namespace

bool UploadLock::Holder::isThisProcess() const
{
    return pid == ::getpid();
}

UploadLock::UploadLock(UploadLock &&other) noexcept
    : m_state(std::exchange(other.m_state, State::Released)),
      m_error(std::exchange(other.m_error, 0)), m_holder(std::exchange(other.m_holder, {})),
      m_node(std::move(other.m_node)), m_deviceNode(std::move(other.m_deviceNode)),
      m_key(std::exchange(other.m_key, {})),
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
        m_deviceNode = std::move(other.m_deviceNode);
        m_key = std::exchange(other.m_key, {});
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
    if (m_node || m_deviceNode)
        closeInBackground(std::move(m_node), std::move(m_deviceNode),
                          m_state == State::Held ? std::optional(m_key) : std::nullopt);
    else if (m_state == State::Held)
        setHeldHere(m_key, false);
    m_state = State::Released;
    m_error = 0;
    m_holder = {};
    m_throughOwnPort = false;
}

bool UploadLock::retake()
{
    if (m_state != State::Held)
        return false;
    if (!m_throughOwnPort)
        return true;
    bool taken = true;
    // flock() again on a descriptor that holds it already just succeeds.
    for (const UniqueFd *fd : {&m_node, &m_deviceNode}) {
        if (!*fd || ::flock(fd->get(), LOCK_EX | LOCK_NB) == 0)
            continue;
        if (struct stat file = {};
            ::fstat(fd->get(), &file) != 0 || !isLockedByOwnPort(fd->get(), file))
            return false;
        taken = false; // the port has it still
    }
    m_throughOwnPort = !taken;
    return true;
}

UploadLock UploadLock::take(const QString &devicePath)
{
    UploadLock lock;
    const auto unavailable = [&lock](int error) {
        lock.m_node.reset();
        lock.m_deviceNode.reset();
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
    lock.m_key = deviceKey(node);
    const auto takenElsewhere = [&lock](Holder holder) {
        lock.m_node.reset();
        lock.m_deviceNode.reset();
        lock.m_state = State::TakenElsewhere;
        lock.m_holder = std::move(holder);
        return std::move(lock);
    };
    const std::lock_guard guard(heldMutex);
    if (heldNodes().count(lock.m_key) > 0)
        return takenElsewhere(Holder{::getpid(), ::geteuid(), {}});
    LockSearch search(node, ::getpid());
    lock.m_deviceNode = openDeviceNode(node, &search);
    for (const UniqueFd *fd : {&lock.m_node, &lock.m_deviceNode}) {
        if (!*fd || ::flock(fd->get(), LOCK_EX | LOCK_NB) == 0)
            continue;
        if (const int error = errno; error != EWOULDBLOCK) {
            if (fd == &lock.m_node)
                return unavailable(error);
            lock.m_deviceNode.reset(); // the device's node is a help, not a condition
            continue;
        }
        if (struct stat file = {};
            ::fstat(fd->get(), &file) != 0 || !isLockedByOwnPort(fd->get(), file)) {
            Holder holder;
            boundedSearch(search, &holder);
            return takenElsewhere(std::move(holder));
        }
        lock.m_throughOwnPort = true; // a port of ours is open; no other copy can get in
    }
    // Another node of the device that shares no inode with ours, if the look gets there
    // in time; if not, the flocks decide.
    if (Holder holder; boundedSearch(search, &holder) == Look::Taken)
        return takenElsewhere(std::move(holder));
    heldNodes().insert(lock.m_key);
    lock.m_state = State::Held;
    return lock;
}

UploadLock::Look UploadLock::look(const QString &devicePath, Holder *holder,
                                  const GiveUp &giveUp)
{
    struct stat node = {};
    if (::stat(QFile::encodeName(devicePath).constData(), &node) != 0)
        return Look::Free;
    if (isHeldHere(deviceKey(node))) {
        if (holder)
            *holder = Holder{::getpid(), ::geteuid(), {}};
        return Look::Taken;
    }
    return searchFor(node).run(holder, giveUp);
}

bool UploadLock::isTakenElsewhere(const QString &devicePath, Holder *holder)
{
    struct stat node = {};
    if (::stat(QFile::encodeName(devicePath).constData(), &node) != 0)
        return false;
    if (isHeldHere(deviceKey(node))) {
        if (holder)
            *holder = Holder{::getpid(), ::geteuid(), {}};
        return true;
    }
    return boundedSearch(searchFor(node), holder) == Look::Taken;
}
