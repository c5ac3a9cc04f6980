#pragma once

#include "uniquefd.h"
#include "uploadlock.h"

#include <QString>

class SerialPort;

// Who holds a board, and the one rule for moving that between holders. A board is held
//  - by this window's port while it is open (the port's own flock() on its descriptor),
//  - by an upload from its start to its end: a BoardHold, which is an UploadLock taken at
//    the start, and, when the window's port was open on the same device then, the
//    port's open file shared with it,
//  - or by another process, which refuses the upload (TakenElsewhere, with its holder).
// A flock() belongs to the open file, not to one descriptor: the shared descriptor holds
// the port's lock on past the port's close, so closing the port mid-upload leaves no gap
// in which another program could take the board. Nothing needs to be called when the
// port closes; confirm() tells whether the hold is still ours.
//
// Where the port's open file could not be shared (no descriptor was to be had: the process
// at its limit), the lock is the port's while it is open, and the upload's own node's once
// confirm() takes it there after the port's close. Another program that gets in between
// has the board: the hold is lost, and confirm() says so from then on.
//
// A move-only value, main thread only; no call waits for the driver.
class BoardHold
{
public:
    BoardHold() = default;

    // Takes the board at devicePath for an upload. windowPort: the window's port, which
    // may be open on that device; not kept.
    static BoardHold take(const QString &devicePath, SerialPort *windowPort = nullptr);

    UploadLock::State state() const { return m_lock.state(); }
    // Why it is Unavailable: an errno value; 0 otherwise.
    int error() const { return m_lock.error(); }
    // Who has it, when TakenElsewhere.
    const UploadLock::Holder &holder() const { return m_lock.holder(); }

    // Unavailable for a reason worth knowing: logged, and no reason to refuse the upload.
    // No node to look at is not logged: avrdude tells of that.
    void logWhenUnavailable(const QString &devicePath) const;
    // False when another open file has got the board's lock after all; false from then on.
    bool confirm();
    bool isLost() const { return m_lost; }
    // Lets go of everything; a destroyed or moved-from hold holds nothing either.
    void release();

private:
    UploadLock m_lock;
    UniqueFd m_portFile; // the window's port's open file, shared: keeps its lock
    bool m_lost = false;
};
