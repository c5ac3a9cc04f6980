#include "serialport.h"

#include "serialportdelegate.h"

// Placeholder until the termios implementation lands: opening always fails with ENOTSUP.

struct SerialPort::Reader
{
};

SerialPort::SerialPort(const QString &name, const QString &path, QObject *parent)
    : QObject(parent), m_name(name), m_path(path)
{
}

SerialPort::~SerialPort() = default;

bool SerialPort::isOpen() const
{
    return m_fd >= 0;
}

void SerialPort::open()
{
    if (isOpen())
        return;
    QMetaObject::invokeMethod(
        this, [this] { reportError(SerialPortError(ENOTSUP, m_path)); }, Qt::QueuedConnection);
}

bool SerialPort::close()
{
    return true;
}

void SerialPort::handleRemovalFromSystem()
{
    close();
    if (m_delegate)
        m_delegate->serialPortWasRemovedFromSystem(this);
}

void SerialPort::reportError(const SerialPortError &error)
{
    if (m_delegate)
        m_delegate->serialPortDidEncounterError(this, error);
}
