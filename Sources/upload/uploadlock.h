#pragma once

#include "uniquefd.h"

#include <QString>

// One writer per board on the whole machine: while one copy of Dereriv uploads to a
// device, every other copy, whoever runs it, finds the device taken. Two avrdudes on
// one line answer each other's bootloader replies, and the board ends up holding
// neither image.
//
// The lock is an abstract AF_UNIX socket bound to a name made from the device node's
// identity, as stat() gives it: no open(), since opening a tty resets many boards, and
// stat() follows links, so /dev/serial/by-id/... and /dev/ttyACM0 meet at one lock.
// bind() on a name that any socket of any user holds fails with EADDRINUSE, and the
// kernel drops the name with the socket's last descriptor, so the lock goes with the
// process that holds it however that ends, SIGKILL included. The socket is
// SOCK_CLOEXEC: avrdude and other children never hold it.
//
// Why not flock() on a file under /run/lock: that directory may be missing or not
// writable (containers, some distributions); a file made there by one user is refused
// to another's open(O_CREAT) by fs.protected_regular, so copies run by two users need
// more care than the lock itself; and the files stay behind. The socket needs neither
// a directory nor a file. Its limits: the names belong to a network namespace, so a
// copy in a sandbox with a network of its own does not see the others; and, as with
// lock files, any local program may take a name first.
//
// The name is made from the node's st_dev and st_ino, not its st_rdev. Both tell a
// node and its links apart from every other node; st_rdev would also join a second
// node made with mknod for the same device, which udev never makes, but it is made up
// where devices are emulated (umockdev gives every test bed's ttyACM0 the number 4:64),
// and uploads in two unrelated test beds on one machine would then refuse each other.
//
// A move-only value; any thread. It never blocks.
class UploadLock
{
public:
    enum class State {
        Released,       // holds nothing: made empty, released, or moved from
        Held,           // ours until released or destroyed
        TakenElsewhere, // another holder has it: another copy, or another lock in this one
        Unavailable,    // none could be had (no such node, no socket); nothing is held
    };

    UploadLock() = default;
    UploadLock(UploadLock &&other) noexcept;
    UploadLock &operator=(UploadLock &&other) noexcept;
    UploadLock(const UploadLock &) = delete;
    UploadLock &operator=(const UploadLock &) = delete;
    ~UploadLock();

    // Tries once to take the lock of the device at devicePath.
    static UploadLock take(const QString &devicePath);

    State state() const { return m_state; }
    // Why it is Unavailable: an errno value; 0 otherwise.
    int error() const { return m_error; }

    void release();

private:
    State m_state = State::Released;
    int m_error = 0;
    UniqueFd m_socket;
};
