#pragma once

#include "mockdevices.h"

#include <QString>

// The boards the tests plug in, each as the kernel and udev show the real one. Name and
// minor may be changed to plug several at once.
namespace Boards {

inline const QString unoLink =
    QStringLiteral("/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_85734323430351D0D0A1-if00");
inline const QString megaLink =
    QStringLiteral("/dev/serial/by-id/usb-Arduino__www.arduino.cc__0042_75833353035351C0E1A2-if00");
inline const QString ch340Link =
    QStringLiteral("/dev/serial/by-id/usb-1a86_USB2.0-Serial-if00-port0");

// An Arduino Uno R3: its own USB chip (cdc_acm), strings, a serial number, hwdb names.
inline MockDevices::UsbBoard uno(const QString &name = QStringLiteral("ttyACM0"), int minor = 0)
{
    MockDevices::UsbBoard board;
    board.name = name;
    board.minor = minor;
    board.vendorId = QStringLiteral("2341");
    board.productId = QStringLiteral("0043");
    board.product = QStringLiteral("Arduino Uno");
    board.manufacturer = QStringLiteral("Arduino (www.arduino.cc)");
    board.serial = QStringLiteral("85734323430351D0D0A1");
    board.driver = QStringLiteral("cdc_acm");
    board.vendorFromDatabase = QStringLiteral("Arduino SA");
    board.productFromDatabase = QStringLiteral("Uno R3 (CDC ACM)");
    board.byIdLink = unoLink + QStringLiteral(" /dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0");
    return board;
}

// An Arduino Mega 2560 R3: the same maker, another product.
inline MockDevices::UsbBoard mega(const QString &name = QStringLiteral("ttyACM2"), int minor = 4)
{
    MockDevices::UsbBoard board = uno(name, minor);
    board.productId = QStringLiteral("0042");
    board.product = QStringLiteral("Arduino Mega 2560");
    board.serial = QStringLiteral("75833353035351C0E1A2");
    board.productFromDatabase = QStringLiteral("Mega 2560 R3 (CDC ACM)");
    board.byIdLink = megaLink;
    return board;
}

// A clone's CH340 bridge: no strings, no serial number, a usb-serial port device
// between the interface and the tty.
inline MockDevices::UsbBoard ch340(const QString &name = QStringLiteral("ttyUSB0"), int minor = 1)
{
    MockDevices::UsbBoard board;
    board.name = name;
    board.minor = minor;
    board.vendorId = QStringLiteral("1a86");
    board.productId = QStringLiteral("7523");
    board.driver = QStringLiteral("ch341");
    board.vendorFromDatabase = QStringLiteral("QinHeng Electronics");
    board.productFromDatabase = QStringLiteral("CH340 serial converter");
    board.byIdLink = ch340Link;
    board.usbSerialPort = true;
    return board;
}

// A board whose strings were written to mislead: markup, a right-to-left override and
// a maker's name far longer than any line. Told by sysfs only, as udev's encoding of
// the strings would hide what they say.
inline MockDevices::UsbBoard hostile(const QString &name = QStringLiteral("ttyACM6"), int minor = 6)
{
    MockDevices::UsbBoard board = uno(name, minor);
    board.product = QStringLiteral("<b>Uno</b> & co\u202Eexe.txt");
    board.manufacturer = QString(300, QLatin1Char('M'));
    board.serial = QStringLiteral("<i>1</i>");
    board.byIdLink.clear();
    board.udevProperties = false;
    return board;
}

} // namespace Boards
