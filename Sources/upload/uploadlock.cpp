/*
 * Turns a device path into a socket name and tries to bind it; the bound descriptor in m_socket is
 * the lock. take() fills in one local lock and returns it on every path, with a socket only when
 * the state is Held. Moving hands the socket on and leaves the source Released; releasing closes
 * it, which frees the name.
 */
#include "uploadlock.h"

#include <QFile>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <utility>

UploadLock::UploadLock(UploadLock &&other) noexcept
    : m_state(std::exchange(other.m_state, State::Released)),
      m_error(std::exchange(other.m_error, 0)), m_socket(std::move(other.m_socket))
{
}

UploadLock &UploadLock::operator=(UploadLock &&other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::exchange(other.m_state, State::Released);
        m_error = std::exchange(other.m_error, 0);
        m_socket = std::move(other.m_socket);
    }
    return *this;
}

UploadLock::~UploadLock()
{
    release();
}

void UploadLock::release()
{
    m_socket.reset();
    m_state = State::Released;
    m_error = 0;
}

UploadLock UploadLock::take(const QString &devicePath)
{
    UploadLock lock;
    const auto unavailable = [&lock](int error) {
        lock.m_state = State::Unavailable;
        lock.m_error = error;
        return std::move(lock);
    };
    struct stat node = {};
    if (::stat(QFile::encodeName(devicePath).constData(), &node) != 0)
        return unavailable(errno);

    // In hexadecimal, so device 5 with inode 300 gives dereriv/upload/5/12c; two full 64-bit
    // numbers make 48 characters at most.
    const QByteArray name = "dereriv/upload/" + QByteArray::number(quint64(node.st_dev), 16) + '/' +
                            QByteArray::number(quint64(node.st_ino), 16);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // A leading NUL puts the name in the abstract namespace, not in the file system.
    static_assert(sizeof address.sun_path > 64);
    std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
    // Counts just the leading NUL and the name: in an abstract address trailing zeros would be
    // part of the name too.
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()));

    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return unavailable(errno);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        // Saved first, since closing the socket may overwrite errno.
        const int error = errno;
        socket.reset();
        if (error != EADDRINUSE)
            return unavailable(error);
        lock.m_state = State::TakenElsewhere;
        return lock;
    }
    lock.m_socket = std::move(socket);
    lock.m_state = State::Held;
    return lock;
}
