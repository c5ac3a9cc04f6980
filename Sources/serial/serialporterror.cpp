/*
 * Captures an errno value's system text at construction, so later errno changes cannot alter it.
 */
#include "serialporterror.h"

#include <cerrno>
#include <cstring>

SerialPortError::SerialPortError(int code, const QString &path)
    : m_code(code), m_message(QString::fromLocal8Bit(std::strerror(code))), m_path(path)
{
}

QString SerialPortError::toString() const
{
    // Message and path are substituted in one pass, so a "%4" inside the message stays literal.
    return QStringLiteral("Error Domain=%1 Code=%2 \"%3\" path=%4")
        .arg(domain())
        .arg(m_code)
        .arg(m_message, m_path);
}

bool SerialPortError::meansDeviceGone(int code)
{
    return code == EIO || code == ENXIO || code == ENODEV;
}
