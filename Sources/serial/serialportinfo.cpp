#include "serialportinfo.h"

#include "folderlinks.h"
#include "visibletext.h"

#include <libudev.h>

namespace {

QString property(udev_device *device, const char *key)
{
    const char *value = udev_device_get_property_value(device, key);
    return value ? QString::fromUtf8(value).trimmed() : QString();
}

QString attribute(udev_device *device, const char *name)
{
    if (!device)
        return {};
    const char *value = udev_device_get_sysattr_value(device, name);
    return value ? QString::fromUtf8(value).trimmed() : QString();
}

// udev keeps a descriptor string's own spelling in the _ENC properties, with \xNN for
// every byte it does not trust in a property; the plain ones have spaces turned to '_'.
QString decoded(const QString &encoded)
{
    QByteArray bytes;
    const QByteArray raw = encoded.toUtf8();
    for (qsizetype i = 0; i < raw.size(); ++i) {
        bool ok = false;
        if (raw.at(i) == '\\' && i + 3 < raw.size() && raw.at(i + 1) == 'x') {
            const char byte = char(raw.mid(i + 2, 2).toInt(&ok, 16));
            if (ok) {
                bytes += byte;
                i += 3;
                continue;
            }
        }
        bytes += raw.at(i);
    }
    return QString::fromUtf8(bytes).simplified();
}

// A device without the string has udev fall back to the id itself, which names nothing.
QString firstName(const QStringList &candidates, const QString &id)
{
    for (const QString &candidate : candidates)
        if (!candidate.isEmpty() && candidate.compare(id, Qt::CaseInsensitive) != 0)
            return candidate;
    return {};
}

QString driverOf(udev_device *device, udev_device *usbInterface)
{
    if (usbInterface)
        return QString::fromUtf8(udev_device_get_driver(usbInterface));
    // An on-board UART's tty hangs off a generic serial-core "port" device first.
    for (udev_device *parent = udev_device_get_parent(device); parent;
         parent = udev_device_get_parent(parent)) {
        const char *driver = udev_device_get_driver(parent);
        if (driver && qstrcmp(udev_device_get_subsystem(parent), "serial-base") != 0)
            return QString::fromUtf8(driver);
    }
    return {};
}

QString byIdLinkFromProperty(udev_device *device)
{
    const QStringList links =
        property(device, "DEVLINKS").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &link : links)
        if (link.startsWith(QLatin1String("/dev/serial/by-id/")))
            return link;
    return {};
}

// Without udev's database the links may still be there, made by a udevd this process
// cannot see into (a container). The folder holds a few links at most.
QString byIdLinkOnDisk(const QString &node)
{
    for (const FolderLink &entry : folderLinks(QStringLiteral("/dev/serial/by-id")))
        if (entry.target == node)
            return entry.link;
    return {};
}

} // namespace

SerialPortInfo SerialPortInfo::fromUdevDevice(udev_device *device)
{
    SerialPortInfo info;
    if (!device)
        return info;
    // Both are owned by device.
    udev_device *usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    udev_device *usbInterface =
        udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_interface");

    info.m_vendorId = property(device, "ID_VENDOR_ID");
    if (info.m_vendorId.isEmpty())
        info.m_vendorId = attribute(usb, "idVendor");
    info.m_productId = property(device, "ID_MODEL_ID");
    if (info.m_productId.isEmpty())
        info.m_productId = attribute(usb, "idProduct");
    info.m_vendorId = info.m_vendorId.toLower();
    info.m_productId = info.m_productId.toLower();

    info.m_product = firstName(
        {decoded(property(device, "ID_MODEL_ENC")),
         property(device, "ID_MODEL").replace(QLatin1Char('_'), QLatin1Char(' ')).simplified(),
         property(device, "ID_MODEL_FROM_DATABASE"), attribute(usb, "product")},
        info.m_productId);
    info.m_manufacturer = firstName(
        {decoded(property(device, "ID_VENDOR_ENC")),
         property(device, "ID_VENDOR").replace(QLatin1Char('_'), QLatin1Char(' ')).simplified(),
         property(device, "ID_VENDOR_FROM_DATABASE"), attribute(usb, "manufacturer")},
        info.m_vendorId);

    info.m_serialNumber = property(device, "ID_SERIAL_SHORT");
    if (info.m_serialNumber.isEmpty())
        info.m_serialNumber = attribute(usb, "serial");

    info.m_driver = property(device, "ID_USB_DRIVER");
    if (info.m_driver.isEmpty())
        info.m_driver = driverOf(device, usbInterface);

    if (udev_device_get_property_value(device, "DEVLINKS"))
        info.m_stableLink = byIdLinkFromProperty(device);
    else if (const char *node = udev_device_get_devnode(device))
        info.m_stableLink = byIdLinkOnDisk(QString::fromLocal8Bit(node));

    if (usb)
        info.m_usbPath = QString::fromLocal8Bit(udev_device_get_syspath(usb));

    for (QString *field :
         {&info.m_product, &info.m_manufacturer, &info.m_vendorId, &info.m_productId,
          &info.m_serialNumber, &info.m_driver, &info.m_stableLink, &info.m_usbPath})
        *field = visibleText(*field);
    return info;
}
