#pragma once

#include "serialport.h"
#include "serialportmanager.h"

#include <QString>
#include <QTest>

// The listed port of that name, or none.
inline SerialPort *listedPort(const SerialPortManager &ports, const QString &name)
{
    for (SerialPort *port : ports.availablePorts())
        if (port->name() == name)
            return port;
    return nullptr;
}

// Runs the event loop until the list has a port of that name (a device was announced);
// none if it never comes.
inline SerialPort *waitUntilListed(const SerialPortManager &ports, const QString &name,
                                   int ms = 10000)
{
    SerialPort *found = nullptr;
    return QTest::qWaitFor([&] { return (found = listedPort(ports, name)) != nullptr; }, ms)
               ? found
               : nullptr;
}
