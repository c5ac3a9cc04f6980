// glib headers use "signals" as an identifier: include them before any Qt header.
#include <umockdev.h>

#include "mockdevices.h"

#include <QFileInfo>
#include <QStringList>

// The testbed is created in the initializer list, so it is there before the body runs. Anything
// that watches udev has to be constructed after this object, as MockPortList does by creating its
// SerialPortManager later.
MockDevices::MockDevices() : m_testbed(umockdev_testbed_new())
{
    // Without the wrapper's preload library, paths under /sys and /dev would reach the real
    // machine instead of the testbed, so the test aborts here.
    if (!umockdev_in_mock_environment())
        qFatal("this test must run under umockdev-wrapper");
}

MockDevices::~MockDevices()
{
    // Drops the reference taken in the constructor; a pointer got from testbed() is borrowed and
    // must not be used after this.
    g_object_unref(m_testbed);
}

namespace {

// Adds the blank-line separated device records whose syspath is not there yet, so that
// parents are shared, a device can be plugged again after it was unplugged, and adding
// one that is there gives its syspath.
QString add(UMockdevTestbed *testbed, const QString &description, const QString &syspath)
{
    // The returned string is newly allocated, so it is copied into a QString and freed at once.
    gchar *root = umockdev_testbed_get_root_dir(testbed);
    const QString rootDir = QString::fromUtf8(root);
    g_free(root);
    QStringList missing;
    for (const QString &record : description.split(QStringLiteral("\n\n"))) {
        const QString path = record.section(QLatin1Char('\n'), 0, 0).mid(3); // "P: <path>"
        if (!QFileInfo::exists(rootDir + QStringLiteral("/sys") + path))
            missing << record;
    }
    // A record whose path exists is skipped even if its content differs: a second board on the
    // same USB device keeps the first one's idVendor and product. setAttribute() can change those.
    if (missing.isEmpty())
        return syspath;
    // The split took the blank lines out, so the join puts them back. The order is kept, which
    // leaves parents ahead of their children.
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(
            testbed, missing.join(QStringLiteral("\n\n")).toUtf8().constData(), &error))
        qFatal("umockdev: %s", error ? error->message : "cannot add device");
    return syspath;
}

// libudev reads a device's driver from its "driver" link, which DRIVER= does not make.
QString driverLink(const QString &driver)
{
    // Only the last component of the link's target counts as the driver name, so the bus part can
    // be the same for all. The line brings its own newline, and an empty driver adds nothing to
    // the record.
    return driver.isEmpty() ? QString()
                            : QStringLiteral("L: driver=/sys/bus/any/drivers/%1\n").arg(driver);
}

// The letter test is Unicode's, so "é" is plain. "€" is not: udevEncoded() still keeps it through
// its 0x7f check, while the underscored spelling turns it into "_".
bool isPlain(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char('-');
}

} // namespace

QString MockDevices::udevEncoded(const QString &text)
{
    // "Arduino Uno" becomes "Arduino\x20Uno". A character outside the BMP arrives as two
    // surrogates, both above 0x7f, so the pair stays whole.
    QString encoded;
    // Characters beyond ASCII stay as they are, being valid UTF-8.
    for (const QChar c : text)
        encoded += isPlain(c) || c.unicode() > 0x7f
                       ? QString(c)
                       : QStringLiteral("\\x%1").arg(uint(c.unicode()), 2, 16, QLatin1Char('0'));
    return encoded;
}

QString MockDevices::addUsbSerial(const QString &name, int minor)
{
    // Minor 0 gives USB device 1-1, interface 1-1:1.0 and device number 4:64. addUsbBoard()
    // derives the same paths by default, so equal minors share their parents.
    const QString usb = QStringLiteral("/devices/pci0000:00/0000:00:14.0/usb1/1-%1").arg(minor + 1);
    const QString iface = usb + QStringLiteral("/1-%1:1.0").arg(minor + 1);
    const QString tty = iface + QStringLiteral("/tty/") + name;
    // The four-string arg() fills %1 to %4 in one pass, then each further arg() takes the lowest
    // number left: %5 the minor, %6 the driver link, although %6 stands earlier in the text.
    const QString description =
        QStringLiteral(
            "P: %1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=2341\nA: "
            "idProduct=0043\n\n"
            "P: %2\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=cdc_acm\n%6\n"
            "P: %3\nN: %4\nE: DEVNAME=/dev/%4\nE: SUBSYSTEM=tty\nE: MAJOR=4\nE: MINOR=%5\n"
            "A: dev=4:%5\n")
            .arg(usb, iface, tty, name)
            .arg(minor + 64)
            .arg(driverLink(QStringLiteral("cdc_acm")));
    return add(m_testbed, description, QStringLiteral("/sys") + tty);
}

QString MockDevices::addUsbBoard(const UsbBoard &board)
{
    // Boards given the same usbSocket share one USB device and interface, whatever their minors.
    const QString socket = QString::number(board.usbSocket > 0 ? board.usbSocket : board.minor + 1);
    const QString usb = QStringLiteral("/devices/pci0000:00/0000:00:14.0/usb1/1-") + socket;
    const QString iface = usb + QStringLiteral("/1-%1:1.0").arg(socket);
    const QString port = iface + QLatin1Char('/') + board.name;
    // With a port device the path ends in 1-1:1.0/ttyUSB0/tty/ttyUSB0, without one in
    // 1-1:1.0/tty/ttyACM0.
    const QString tty = (board.usbSerialPort ? port : iface) + QStringLiteral("/tty/") + board.name;
    // An empty value drops the whole line, so the attribute or property is absent rather than
    // present and empty.
    auto line = [](const char *kind, const char *key, const QString &value) {
        return value.isEmpty() ? QString()
                               : QStringLiteral("%1: %2=%3\n")
                                     .arg(QLatin1String(kind), QLatin1String(key), value);
    };
    // udev's two spellings of a descriptor string, and its fall-back to the id without one.
    auto udevSpellings = [&line](const char *key, QString value, const QString &id) {
        // With no product and productId 0043, both ID_MODEL and ID_MODEL_ENC are 0043.
        if (value.isEmpty())
            return line("E", key, id) + line("E", (key + QByteArray("_ENC")).constData(), id);
        QString underscored;
        for (const QChar c : value)
            underscored += isPlain(c) ? c : QLatin1Char('_');
        return line("E", key, underscored) +
               line("E", (key + QByteArray("_ENC")).constData(), udevEncoded(value));
    };

    // Board texts are appended after arg() has run on the format, so a "%1" inside a product name
    // is not taken for a placeholder.
    QString description =
        QStringLiteral("P: %1\nE: SUBSYSTEM=usb\n%2")
            .arg(usb,
                 board.usbDeviceTyped ? QStringLiteral("E: DEVTYPE=usb_device\n") : QString()) +
        line("A", "idVendor", board.vendorId) + line("A", "idProduct", board.productId) +
        line("A", "product", board.product) + line("A", "manufacturer", board.manufacturer) +
        line("A", "serial", board.serial);
    // The leading newline makes the blank line at which add() splits the records.
    description +=
        QStringLiteral("\nP: %1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n").arg(iface) +
        line("E", "DRIVER", board.driver) + driverLink(board.driver);
    if (board.usbSerialPort) {
        // The port device has a driver name of its own: ch341 on the interface gives ch341-uart
        // here.
        const QString portDriver = board.driver + QStringLiteral("-uart");
        description += QStringLiteral("\nP: %1\nE: SUBSYSTEM=usb-serial\n").arg(port) +
                       line("E", "DRIVER", portDriver) + driverLink(portDriver);
    }
    description += QStringLiteral("\nP: %1\nN: %2\nE: DEVNAME=/dev/%2\nE: SUBSYSTEM=tty\n"
                                  "E: MAJOR=4\nE: MINOR=%3\nA: dev=4:%3\n")
                       .arg(tty, board.name)
                       .arg(board.minor + 64);
    // These lines belong to the last "P:" record, the tty's, so no other record may be started
    // before them.
    if (board.udevProperties)
        description +=
            line("E", "ID_VENDOR_ID", board.vendorId) + line("E", "ID_MODEL_ID", board.productId) +
            udevSpellings("ID_VENDOR", board.manufacturer, board.vendorId) +
            udevSpellings("ID_MODEL", board.product, board.productId) +
            line("E", "ID_VENDOR_FROM_DATABASE", board.vendorFromDatabase) +
            line("E", "ID_MODEL_FROM_DATABASE", board.productFromDatabase) +
            line("E", "ID_SERIAL_SHORT", board.serial) + line("E", "ID_USB_DRIVER", board.driver) +
            line("E", "DEVLINKS", board.byIdLink);
    return add(m_testbed, description, QStringLiteral("/sys") + tty);
}

QString MockDevices::addVirtualTty(const QString &name, int minor)
{
    // No parent record is written, and the minor is used as given: minor 64 here has the same
    // device number as minor 0 of the USB methods.
    const QString tty = QStringLiteral("/devices/virtual/tty/") + name;
    return add(m_testbed,
               QStringLiteral("P: %1\nN: %2\nE: DEVNAME=/dev/%2\nE: SUBSYSTEM=tty\nE: MAJOR=4\n"
                              "E: MINOR=%3\nA: dev=4:%3\n")
                   .arg(tty, name)
                   .arg(minor),
               QStringLiteral("/sys") + tty);
}

QString MockDevices::addPlatform8250(const QString &name, int minor, int uartType)
{
    // All slots share this parent, so a second call adds only its tty. A uartType of 0 is still
    // written, as "type=0".
    const QString platform = QStringLiteral("/devices/platform/serial8250");
    const QString tty = platform + QStringLiteral("/tty/") + name;
    return add(m_testbed,
               QStringLiteral("P: %1\nE: SUBSYSTEM=platform\nE: DRIVER=serial8250\n%6\n"
                              "P: %2\nN: %3\nE: DEVNAME=/dev/%3\nE: SUBSYSTEM=tty\nE: MAJOR=4\n"
                              "E: MINOR=%4\nA: dev=4:%4\nA: type=%5\n")
                   .arg(platform, tty, name)
                   .arg(minor)
                   .arg(uartType)
                   .arg(driverLink(QStringLiteral("serial8250"))),
               QStringLiteral("/sys") + tty);
}

int MockDevices::boardSideOf(const QString &node) const
{
    return umockdev_testbed_get_dev_fd(m_testbed, node.toUtf8().constData());
}

QString MockDevices::rootDir() const
{
    gchar *root = umockdev_testbed_get_root_dir(m_testbed);
    const QString dir = QString::fromUtf8(root);
    g_free(root);
    return dir;
}

void MockDevices::announce(const QString &syspath, const char *action)
{
    // Takes the full path with /sys, as the add methods return it. For "add" the device must be in
    // the testbed first, the order MockPortList::plug() follows.
    umockdev_testbed_uevent(m_testbed, syspath.toUtf8().constData(), action);
}

void MockDevices::unplug(const QString &syspath)
{
    // The event is built from the device's entry in /sys, so it has to go out before the removal.
    // Parents of the given syspath stay, and a later add restores only what is gone.
    announce(syspath, "remove");
    umockdev_testbed_remove_device(m_testbed, syspath.toUtf8().constData());
}

void MockDevices::setAttribute(const QString &syspath, const char *name, const QString &value)
{
    // Only the sysfs file changes: no uevent is sent, and properties such as the tty's ID_MODEL_ID
    // keep their old value.
    umockdev_testbed_set_attribute(m_testbed, syspath.toUtf8().constData(), name,
                                   value.toUtf8().constData());
}
