#pragma once

#include <QString>

struct udev_device;

// What the system knows of the device behind a port: the USB board's own strings and
// ids, its driver and its stable link; any may be empty (an on-board UART has a driver
// only). A plain value, any thread. The device chose its strings: each field is kept as
// visibleText() has it, plain and bounded, but markup in it is still to be escaped by a
// tooltip.
class SerialPortInfo
{
public:
    SerialPortInfo() = default;

    // Reads a tty device: udev's properties first (they are there once udevd has run),
    // then the USB parent's sysfs attributes, which are there even without udev's
    // database. Never fails; what cannot be found stays empty.
    static SerialPortInfo fromUdevDevice(udev_device *device);

    QString product() const { return m_product; }           // e.g. "Arduino Uno"
    QString manufacturer() const { return m_manufacturer; } // e.g. "Arduino (www.arduino.cc)"
    QString vendorId() const { return m_vendorId; }         // four hex digits, e.g. "2341"
    QString productId() const { return m_productId; }       // four hex digits, e.g. "0043"
    QString serialNumber() const { return m_serialNumber; }
    QString driver() const { return m_driver; }         // e.g. "cdc_acm", "ch341", "serial8250"
    QString stableLink() const { return m_stableLink; } // a /dev/serial/by-id/ path
    // The USB device's place in the bus (its sysfs path, e.g. /sys/devices/…/usb1/1-2): a
    // board that re-enumerates in the same socket, as into its bootloader, keeps it.
    QString usbPath() const { return m_usbPath; }

    bool isEmpty() const { return *this == SerialPortInfo(); }
    bool operator==(const SerialPortInfo &other) const = default;

private:
    QString m_product;
    QString m_manufacturer;
    QString m_vendorId;
    QString m_productId;
    QString m_serialNumber;
    QString m_driver;
    QString m_stableLink;
    QString m_usbPath;
};
