#pragma once

#include "mockdevices.h"
#include "portlisting.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "systemlog.h"

#include <QString>
#include <QStringList>

#include <memory>

// A port list over emulated USB serial adapters (umockdev: the test runs under
// umockdev-wrapper), with every log line written meanwhile. The test bed is made first:
// the list's udev monitor must be made inside it.
class MockPortList
{
public:
    MockPortList()
        : m_previous(setLogSink([this](const QString &line) { log << line; })),
          m_ports(std::make_unique<SerialPortManager>())
    {
    }
    ~MockPortList()
    {
        m_ports.reset();
        setLogSink(m_previous);
    }
    MockPortList(const MockPortList &) = delete;
    MockPortList &operator=(const MockPortList &) = delete;

    SerialPortManager *ports() const { return m_ports.get(); }

    // Plugs a new adapter in (ttyACM0, ttyACM1, ...) and waits until the list has it.
    // The far end of its node, where the board writes, goes to *board.
    SerialPort *plug(QString *syspath, int *board)
    {
        const QString name = QStringLiteral("ttyACM%1").arg(m_minor);
        *syspath = devices.addUsbSerial(name, m_minor++);
        devices.announce(*syspath, "add");
        SerialPort *port = waitUntilListed(*m_ports, name);
        if (!port)
            qFatal("the port list never saw %s", qPrintable(name));
        *board = devices.boardSideOf(port->path());
        if (*board < 0)
            qFatal("no far end for %s", qPrintable(port->path()));
        return port;
    }

    MockDevices devices;
    QStringList log;

private:
    LogSink m_previous;
    std::unique_ptr<SerialPortManager> m_ports;
    int m_minor = 0;
};
