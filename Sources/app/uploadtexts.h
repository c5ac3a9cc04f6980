#pragma once

#include "uploadlock.h"

class Device;

#include <QCoreApplication>
#include <QString>

#include <chrono>

// The sentences an upload says of itself: why one is refused, how one ended. No window
// is needed to make them. Port names are the kernel's; a holder's program name and a
// user's name are outside text and made visible.
class UploadTexts
{
    Q_DECLARE_TR_FUNCTIONS(UploadTexts)
public:
    static QString alreadyRunning(const QString &port);
    // Another holder of the board at port: this window, another copy, another program.
    static QString runningElsewhere(const QString &port, const UploadLock::Holder &holder);
    // Why the chosen file is not to be uploaded to a board of the profile, or nothing: a
    // path that would garble avrdude's output, not a regular file, then what
    // FirmwareRefusal finds in it.
    static QString refusalOfFile(const QString &hexPath, const Device &device);
    static QString replacedWhileChoosing(const QString &port);

    static QString resetting(const QString &port);
    // The touch's bound, whole seconds as the user counts them.
    static QString noBootloader(const QString &port, std::chrono::milliseconds bound);
    static QString touchFailed(const QString &port, const QString &reason);
    static QString stopped(const QString &port);
    static QString portRemoved(const QString &port);
    static QString holdLost(const QString &port);
};
