#pragma once

#include <QString>

#include <memory>

typedef struct _UMockdevTestbed UMockdevTestbed;

// A umockdev testbed with a few kinds of serial device. The test binary must run under
// umockdev-wrapper, and the testbed must exist before anything opens a udev monitor.
class MockDevices
{
public:
    // A board or adapter on USB as the kernel and udev show it. Empty strings are left out.
    struct UsbBoard
    {
        QString name; // e.g. ttyACM0
        int minor = 0;
        int usbSocket = 0; // the USB device is 1-<usbSocket>; 0 for minor + 1
        QString vendorId;
        QString productId;
        QString product;
        QString manufacturer;
        QString serial;
        QString driver;             // the interface's driver, e.g. cdc_acm or ch341
        QString vendorFromDatabase; // udev's hwdb names
        QString productFromDatabase;
        QString byIdLink; // udev's DEVLINKS: the by-id link, maybe others after a space
        // Without them only sysfs tells, as on a system whose udev database is not readable.
        bool udevProperties = true;
        // usb-serial drivers (ch341, ftdi_sio, cp210x) put a port device between the
        // interface and the tty.
        bool usbSerialPort = false;
        // False: the USB device's record in sysfs tells no device type, as where its uevent
        // cannot be read, or was gone when the tty's record was: no USB device path is known,
        // and only udev's properties tell the ids.
        bool usbDeviceTyped = true;
    };

    MockDevices();
    ~MockDevices();

    // A descriptor string as udev spells it in ID_MODEL_ENC and ID_VENDOR_ENC: \xNN for
    // each ASCII character other than a letter, a digit, '.' and '-'.
    static QString udevEncoded(const QString &text);

    // A USB CDC-ACM port (a real parent); returns its syspath. The node is pty-backed.
    QString addUsbSerial(const QString &name, int minor);
    // Returns its syspath.
    QString addUsbBoard(const UsbBoard &board);
    // A tty under /devices/virtual, which is no serial port.
    QString addVirtualTty(const QString &name, int minor);
    // A legacy 8250 slot; uartType 0 means no UART answers there.
    QString addPlatform8250(const QString &name, int minor, int uartType);

    void announce(const QString &syspath, const char *action);
    // Sends the remove uevent, then takes the device out of /sys.
    void unplug(const QString &syspath);
    // Changes a sysfs attribute of a device that is there, e.g. a USB device's idProduct.
    void setAttribute(const QString &syspath, const char *name, const QString &value);

    // The far end of an emulated tty's node, e.g. /dev/ttyACM0: what the board writes
    // there, the port reads. -1 for a node that is not an emulated tty.
    int boardSideOf(const QString &node) const;

    UMockdevTestbed *testbed() const { return m_testbed; }
    // Where the testbed keeps /sys and /dev; the preload library maps both there.
    QString rootDir() const;

private:
    UMockdevTestbed *m_testbed = nullptr;
};
