/*
 * Builds avrdude's argument list, each option joined to its value in one element, so that a path
 * with spaces needs no quoting.
 */
#include "uploadcommand.h"

#include "device.h"

QStringList avrdudeArguments(const Device &device, const QString &portPath, const QString &hexPath)
{
    return {
        QStringLiteral("-Cavrdude.conf"),
        QStringLiteral("-v"),
        QStringLiteral("-p") + device.device_type(),
        QStringLiteral("-c") + device.programmer(),
        QStringLiteral("-P") + portPath,
        QStringLiteral("-b") + device.baud(),
        QStringLiteral("-D"),
        QStringLiteral("-Uflash:w:") + hexPath + QStringLiteral(":i"),
    };
}
