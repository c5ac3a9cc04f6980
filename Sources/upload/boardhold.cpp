/*
 * Takes, checks and lets go of a board's lock for one upload. take() gets the UploadLock first and
 * adds the port's open file only when that lock is Held. confirm() then asks through the shared
 * file if there is one, otherwise through the lock. release() drops both and clears the loss.
 */
#include "boardhold.h"

#include "backgroundwork.h"
#include "serialport.h"
#include "systemlog.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>

namespace {

bool sameDevice(int fd, const QString &path)
{
    struct stat open = {};
    struct stat node = {};
    // Device numbers are compared, not names: two paths to one device match, and a path whose node
    // is gone does not.
    return ::fstat(fd, &open) == 0 && ::stat(QFile::encodeName(path).constData(), &node) == 0 &&
           S_ISCHR(open.st_mode) && open.st_rdev == node.st_rdev;
}

} // namespace

BoardHold BoardHold::take(const QString &devicePath, SerialPort *windowPort)
{
    BoardHold hold;
    hold.m_lock = UploadLock::take(devicePath);
    if (hold.m_lock.state() != UploadLock::State::Held || !windowPort || !windowPort->isOpen())
        return hold;
    UniqueFd shared = windowPort->shareOpenFile();
    if (shared && sameDevice(shared.get(), devicePath))
        hold.m_portFile = std::move(shared);
    return hold;
}

void BoardHold::logWhenUnavailable(const QString &devicePath) const
{
    if (state() == UploadLock::State::Unavailable && error() != ENOENT && error() != ENOTDIR)
        systemLog(QStringLiteral("Uploading to %1 without the machine-wide lock: %2")
                      .arg(devicePath, QString::fromLocal8Bit(std::strerror(error()))));
}

bool BoardHold::confirm()
{
    // A loss stands until release(). A hold that was not Held has no lock to lose, so it confirms
    // as true.
    if (m_lost || state() != UploadLock::State::Held)
        return !m_lost;
    // Asking again for a lock this open file has is granted; one that another open file
    // got meanwhile is not.
    m_lost = m_portFile ? ::flock(m_portFile.get(), LOCK_EX | LOCK_NB) != 0 : !m_lock.retake();
    return !m_lost;
}

void BoardHold::release()
{
    m_lost = false;
    m_lock.release();
    // Possibly the device's last descriptor, whose close may wait on the driver.
    if (m_portFile)
        BackgroundWork::run([fd = std::make_shared<UniqueFd>(m_portFile.release())] {});
}
