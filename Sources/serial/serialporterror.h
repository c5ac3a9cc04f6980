#pragma once

#include <QMetaType>
#include <QString>

// A failed system call on a port: POSIX domain, errno as code, its system message and
// the port's device path. toString() names all four, for instance
// `Error Domain=POSIX Code=16 "Device or resource busy" path=/dev/ttyACM0`.
class SerialPortError
{
public:
    SerialPortError() = default;
    SerialPortError(int code, const QString &path);

    QString domain() const { return QStringLiteral("POSIX"); }
    int code() const { return m_code; }
    QString message() const { return m_message; }
    QString path() const { return m_path; }
    QString toString() const;

    // Whether a call failed because the device is gone (unplugged, or the far end of a
    // pty closed): EIO, ENXIO or ENODEV.
    static bool meansDeviceGone(int code);

private:
    int m_code = 0;
    QString m_message;
    QString m_path;
};

Q_DECLARE_METATYPE(SerialPortError)
