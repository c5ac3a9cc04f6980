#pragma once

#include "uniquefd.h"

#include <QString>

#include <sys/types.h>

// One writer per board on the whole machine: while one copy of Dereriv uploads to a
// device, every other copy, whoever runs it, finds the device taken. Two avrdudes on
// one line answer each other's bootloader replies, and the board ends up holding
// neither image.
//
// The lock is an exclusive flock() on the device node itself, taken just before avrdude
// starts and held on a descriptor of our own until the upload has ended:
// - only who may open the node for writing can take it, so a user who cannot use the
//   board cannot keep anyone else from it;
// - it belongs to the node, not to a name, so copies in other network, mount or user
//   namespaces (a sandbox with no network, a container sharing /dev) meet at it, and
//   so do /dev/serial/by-id/... and /dev/ttyACM0;
// - the kernel drops it with the descriptor's last copy, however the process ends,
//   SIGKILL included; the descriptor is O_CLOEXEC, so avrdude never holds it;
// - it needs no directory and leaves no file behind.
// Opening a tty raises DTR, which resets many boards; avrdude pulses DTR itself right
// after, so the bootloader it talks to has just started all the same. Only the look
// (holderOf()) that comes before the file dialog must not reset anything: it reads
// /proc/locks and never opens the node.
//
// SerialPort takes the same flock() while it is open, so a port held open in another
// copy (whose reader would take avrdude's replies) refuses the upload too, and one
// held open in this process is not in the way: then the port's own lock stands for the
// upload's, and retake() makes it the upload's own once the port closes.
//
// Why not an abstract AF_UNIX socket bound to a name made from the node: anyone can
// bind any name, also a user who cannot open the board, and block its uploads with it;
// and those names belong to a network namespace. Why not a lock file under /run/lock:
// that directory may be missing or not writable, and fs.protected_regular keeps a file
// one user made there from another's open(O_CREAT).
//
// A move-only value; any thread. It never blocks.
class UploadLock
{
public:
    enum class State {
        Released,       // holds nothing: made empty, released, or moved from
        Held,           // ours until released or destroyed
        TakenElsewhere, // another holder has it: another program, or another lock in this one
        Unavailable,    // the node could not be opened or locked; nothing is held
    };

    // Who holds a device's lock, as /proc/locks tells: pid 0 when it does not (a holder
    // in a process namespace we cannot see).
    struct Holder
    {
        pid_t pid = 0;
        uid_t uid = uid_t(-1); // the holder's effective user, if known
        QString program;       // its command name (comm), if known
        bool isThisProcess() const;
    };

    UploadLock() = default;
    UploadLock(UploadLock &&other) noexcept;
    UploadLock &operator=(UploadLock &&other) noexcept;
    UploadLock(const UploadLock &) = delete;
    UploadLock &operator=(const UploadLock &) = delete;
    ~UploadLock();

    // Tries once to take the lock of the device at devicePath; opens the node.
    static UploadLock take(const QString &devicePath);
    // Whether someone else holds the device's lock, without opening the node: another
    // process, or another UploadLock of this one (pid: ours). A port of our own that is
    // open does not count.
    static bool isTakenElsewhere(const QString &devicePath, Holder *holder = nullptr);

    State state() const { return m_state; }
    // Why it is Unavailable: an errno value; 0 otherwise.
    int error() const { return m_error; }
    // Who has it, when TakenElsewhere.
    const Holder &holder() const { return m_holder; }

    // Held through an open port of this process: takes the lock on its own descriptor,
    // which succeeds once that port has closed. Otherwise does nothing.
    void retake();

    void release();

private:
    State m_state = State::Released;
    int m_error = 0;
    Holder m_holder;
    UniqueFd m_node;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    bool m_throughOwnPort = false;
};
