#pragma once

#include <QByteArray>

class SerialPort;
class SerialPortError;

// The receiver of one port's events, always called on the main thread. A port holds
// its delegate without owning it; whoever sets a delegate clears it before the
// delegate goes away. The received-data and removed events must be handled; the
// others are optional and do nothing unless overridden.
class SerialPortDelegate
{
public:
    virtual ~SerialPortDelegate() = default;

    // One event per read that yielded bytes (1 to 1024 of them), in read order.
    virtual void serialPortDidReceiveData(SerialPort *port, const QByteArray &data) = 0;
    // The port's device has left the system, or the application is quitting. The port
    // has been closed already.
    virtual void serialPortWasRemovedFromSystem(SerialPort *port) = 0;
    virtual void serialPortDidEncounterError(SerialPort *port, const SerialPortError &error)
    {
        Q_UNUSED(port);
        Q_UNUSED(error);
    }
    virtual void serialPortWasOpened(SerialPort *port) { Q_UNUSED(port); }
    virtual void serialPortWasClosed(SerialPort *port) { Q_UNUSED(port); }
};
