#pragma once

#include "uniquefd.h"

#include <QString>

#include <chrono>
#include <functional>
#include <utility>

#include <sys/types.h>

// One writer per board on the whole machine: two avrdudes on one line answer each
// other's bootloader replies, and the board ends up holding neither image. The lock is
// an exclusive flock() on the device node, taken just before avrdude starts and held on
// an O_CLOEXEC descriptor of our own until the upload has ended. It belongs to the node,
// so /dev/serial/by-id links and copies in other namespaces meet at it; only who may
// open the node can take it; the kernel drops it however the process ends. SerialPort
// takes the same flock() while open, so a port held open in another copy refuses the
// upload; one held open here is shared by the upload's BoardHold, which states the rule.
//
// A device may have more nodes than one (a second mknod, a container's /dev): the lock is
// also taken on the device's own node, the one the kernel and udev name for its number
// (/dev/char/MAJ:MIN, else /dev/ followed by the kernel's name for it), so copies on two
// nodes of one /dev meet there. What no shared node covers, a look through /proc/locks
// for a flock on another inode of the same device finds, bounded in time (LockSearch).
//
// Not an abstract socket (anyone may bind its name, and it lives in a network
// namespace), nor a file under /run/lock (missing, read-only, or protected_regular).
//
// A move-only value, for any thread; no call blocks.
class UploadLock
{
public:
    enum class State {
        Released,       // holds nothing: made empty, released, or moved from
        Held,           // ours until released or destroyed
        TakenElsewhere, // another holder has it: another program, or another lock in this one
        Unavailable,    // the node could not be opened or locked; nothing is held
    };

    // Who holds a device's lock, as /proc/locks tells and the holder's open files confirm:
    // pid 0 when that cannot be (a holder in a process namespace we cannot see, one of
    // another user, a taker that forked and is gone, the look given up).
    struct Holder
    {
        pid_t pid = 0;
        uid_t uid = uid_t(-1); // the holder's effective user, if known
        QString program;       // its command name (comm), if known
        bool isThisProcess() const;
    };

    enum class Look {
        Free,   // no flock on any node of the device, but this process's open ports'
        Taken,  // held: by the holder given, or by someone unnamed (pid 0)
        GaveUp, // giveUp said so before the look ended: nothing is known
    };
    // Asked between pages of /proc/locks: true ends the look.
    using GiveUp = std::function<bool()>;

    UploadLock() = default;
    UploadLock(UploadLock &&other) noexcept;
    UploadLock &operator=(UploadLock &&other) noexcept;
    UploadLock(const UploadLock &) = delete;
    UploadLock &operator=(const UploadLock &) = delete;
    ~UploadLock();

    // How long take() and isTakenElsewhere() wait for their look through /proc/locks,
    // which runs on a thread of its own; past it, the flocks alone decide.
    static constexpr std::chrono::milliseconds lookBound{60};

    // Tries once; opens the node, which raises DTR and may reset the board (avrdude
    // resets it right after all the same). The result's state() says how it went.
    static UploadLock take(const QString &devicePath);
    // A look that takes nothing: reads /proc/locks, never opens the node, so it may come
    // before the file dialog. True for another process or another UploadLock of ours
    // (holder pid: ours); a port of our own that is open does not count. Waits at most
    // lookBound; LockLook waits in the event loop instead.
    static bool isTakenElsewhere(const QString &devicePath, Holder *holder = nullptr);
    // The same look, for as long as giveUp allows; holder is set when Taken.
    static Look look(const QString &devicePath, Holder *holder, const GiveUp &giveUp);

    State state() const { return m_state; }
    // Why it is Unavailable: an errno value; 0 otherwise.
    int error() const { return m_error; }
    // Who has it, when TakenElsewhere: named only when confirmed, else pid 0.
    const Holder &holder() const { return m_holder; }

    // Held through an open port of this process: takes the lock on its own descriptor,
    // which succeeds once that port has closed. False when the lock is this process's no
    // longer: another program got it between the port's close and this call.
    bool retake();
    // Lets go (Released); a destroyed or moved-from lock holds nothing either. The node's
    // close may wait on the driver, so it runs on a thread of its own; the flock goes with
    // that close, not before, and take() and the looks here count the board as held
    // until it has returned.
    void release();

private:
    State m_state = State::Released;
    int m_error = 0;
    Holder m_holder;
    UniqueFd m_node;
    UniqueFd m_deviceNode; // the device's own node, when it is another inode than m_node
    std::pair<dev_t, ino_t> m_key;
    bool m_throughOwnPort = false;
};
