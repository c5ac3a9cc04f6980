#include "uploadtexts.h"

#include "firmwarerefusal.h"
#include "visibletext.h"

#include <QFile>
#include <QFileInfo>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// What avrdude repeats of a path could forge or reorder its lines: a control character
// (C0, DEL, C1), a line or paragraph separator, or a bidirectional control.
bool misleadsInOutput(QStringView path)
{
    for (const QChar c : path) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029 || u == 0x061c ||
            u == 0x200e || u == 0x200f || (u >= 0x202a && u <= 0x202e) ||
            (u >= 0x2066 && u <= 0x2069))
            return true;
    }
    return false;
}

// A user's login name, or their number when the user database has none.
QString userName(uid_t uid)
{
    std::vector<char> buffer(16384);
    passwd entry = {};
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return visibleText(QString::fromLocal8Bit(found->pw_name));
    return QString::number(uid);
}

} // namespace

QString UploadTexts::alreadyRunning(const QString &port)
{
    return tr("An upload to %1 is already running.").arg(port);
}

QString UploadTexts::runningElsewhere(const QString &port, const UploadLock::Holder &holder)
{
    // The same device under another name (a /dev/serial/by-id link) in this window.
    if (holder.isThisProcess())
        return alreadyRunning(port);
    if (holder.pid <= 0)
        return tr("An upload to %1 is already running in another Dereriv window, or another "
                  "program holds the port.")
            .arg(port);
    QString who = tr("process %1").arg(holder.pid);
    if (holder.uid != uid_t(-1) && holder.uid != ::geteuid())
        who = tr("process %1 of user %2").arg(QString::number(holder.pid), userName(holder.uid));
    // Another copy holds it while it uploads, and while the port is open there.
    if (holder.program == QLatin1String("dereriv"))
        return tr("An upload to %1 is already running in another Dereriv window, or the port "
                  "is open there (%2).")
            .arg(port, who);
    return tr("%1 is in use by another program, %2 (%3).")
        .arg(port, holder.program.isEmpty() ? tr("unknown") : visibleText(holder.program), who);
}

QString UploadTexts::refusalOfFile(const QString &hexPath, const Device &device)
{
    // avrdude repeats the path in its output: a line break in it could forge avrdude's
    // own lines ("... bytes of flash verified"), a bidi control turn them around.
    if (misleadsInOutput(hexPath))
        return tr("Not uploading %1: its path holds a control character or a bidirectional "
                  "control, which would garble avrdude's output; rename it and press Upload "
                  "again.")
            .arg(visibleText(hexPath));
    // avrdude would read a FIFO or /dev/zero for ever with nothing to show. A path that
    // cannot be examined is left to avrdude, which says why it cannot read it.
    struct stat info = {};
    if (::stat(QFile::encodeName(hexPath).constData(), &info) != 0)
        return {};
    if (!S_ISREG(info.st_mode))
        return tr("Not uploading %1: it is not a regular file.").arg(hexPath);
    return FirmwareRefusal::of(hexPath, device);
}

QString UploadTexts::replacedWhileChoosing(const QString &port)
{
    return tr("The board on %1 was unplugged or replaced while the file was chosen; check "
              "the port and press Upload again.")
        .arg(port);
}

QString UploadTexts::resetting(const QString &port)
{
    return tr("Resetting the board on %1 into its bootloader…").arg(port);
}

QString UploadTexts::noBootloader(const QString &port, std::chrono::milliseconds bound)
{
    const auto seconds = std::chrono::round<std::chrono::seconds>(bound);
    return tr("The board on %1 did not come back in its bootloader within %L2 s: press "
              "its reset button twice, then Upload again.")
        .arg(port)
        .arg(qlonglong(seconds.count()));
}

QString UploadTexts::touchFailed(const QString &port, const QString &reason)
{
    return tr("Could not reset the board on %1 into its bootloader: %2").arg(port, reason);
}

QString UploadTexts::stopped(const QString &port)
{
    return tr("Upload to %1 stopped.").arg(port);
}

QString UploadTexts::portRemoved(const QString &port)
{
    return tr("Upload to %1 stopped: the port was removed.").arg(port);
}

QString UploadTexts::holdLost(const QString &port)
{
    return tr("The lock on %1 was lost: another program may open the board while this "
              "upload runs.")
        .arg(port);
}
