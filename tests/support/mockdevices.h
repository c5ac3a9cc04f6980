#pragma once

#include <QString>

#include <memory>

typedef struct _UMockdevTestbed UMockdevTestbed;

// A umockdev testbed with a few kinds of serial device. The test binary must run under
// umockdev-wrapper, and the testbed must exist before anything opens a udev monitor.
class MockDevices
{
public:
    MockDevices();
    ~MockDevices();

    // A USB CDC-ACM port (a real parent); returns its syspath. The node is pty-backed.
    QString addUsbSerial(const QString &name, int minor);
    // A tty under /devices/virtual, which is no serial port.
    QString addVirtualTty(const QString &name, int minor);
    // A legacy 8250 slot; uartType 0 means no UART answers there.
    QString addPlatform8250(const QString &name, int minor, int uartType);

    void announce(const QString &syspath, const char *action);
    // Sends the remove uevent, then takes the device out of /sys.
    void unplug(const QString &syspath);

    UMockdevTestbed *testbed() const { return m_testbed; }

private:
    UMockdevTestbed *m_testbed = nullptr;
};
