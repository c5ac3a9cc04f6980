#include "mockdevices.h"
#include "portdescription.h"
#include "serialport.h"
#include "serialportmanager.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

namespace {

const QString unoLink = QStringLiteral(
    "/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_85734323430351D0D0A1-if00");

MockDevices::UsbBoard uno()
{
    MockDevices::UsbBoard board;
    board.name = QStringLiteral("ttyACM0");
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

// A cheap adapter whose chip gives no product string and no serial number: only udev's
// hardware database names it.
MockDevices::UsbBoard ch340()
{
    MockDevices::UsbBoard board;
    board.name = QStringLiteral("ttyUSB0");
    board.minor = 1;
    board.vendorId = QStringLiteral("1a86");
    board.productId = QStringLiteral("7523");
    board.driver = QStringLiteral("ch341");
    board.vendorFromDatabase = QStringLiteral("QinHeng Electronics");
    board.productFromDatabase = QStringLiteral("CH340 serial converter");
    board.byIdLink = QStringLiteral("/dev/serial/by-id/usb-1a86_USB2.0-Serial-if00-port0");
    board.usbSerialPort = true;
    return board;
}

// A board that udev's database does not describe here: only sysfs tells.
MockDevices::UsbBoard pico(const QString &serial)
{
    MockDevices::UsbBoard board;
    board.name = QStringLiteral("ttyACM1");
    board.minor = 3;
    board.vendorId = QStringLiteral("2E8A");
    board.productId = QStringLiteral("000a");
    board.product = QStringLiteral("Pico");
    board.manufacturer = QStringLiteral("Raspberry Pi");
    board.serial = serial;
    board.driver = QStringLiteral("cdc_acm");
    board.udevProperties = false;
    return board;
}

} // namespace

class TestPortDescription : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<MockDevices> m_devices;
    std::unique_ptr<SerialPortManager> m_ports;

    SerialPort *listed(const QString &name) const
    {
        for (SerialPort *port : m_ports->availablePorts())
            if (port->name() == name)
                return port;
        return nullptr;
    }

    QString toolTipOf(const QString &name) const
    {
        SerialPort *port = listed(name);
        return port ? PortDescription(port->path(), m_ports->portInfo(port)).toolTip()
                    : QStringLiteral("(not listed)");
    }

private slots:
    void initTestCase()
    {
        m_devices = std::make_unique<MockDevices>();
        m_devices->addUsbBoard(uno());
        m_devices->addUsbBoard(ch340());
        MockDevices::UsbBoard bare = ch340();
        bare.name = QStringLiteral("ttyUSB1");
        bare.minor = 2;
        bare.product = QStringLiteral("USB2.0-Serial");
        bare.udevProperties = false;
        m_devices->addUsbBoard(bare);
        m_devices->addUsbBoard(pico(QStringLiteral("E660583883724A2F")));
        m_devices->addPlatform8250(QStringLiteral("ttyS1"), 65, 4);
        m_ports = std::make_unique<SerialPortManager>();
    }

    void cleanupTestCase()
    {
        m_ports.reset();
        m_devices.reset();
    }

    void toolTips_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("toolTip");
        QTest::newRow("board with serial number, udev properties")
            << "ttyACM0"
            << QStringLiteral("Arduino Uno — Arduino (www.arduino.cc)\n"
                              "USB 2341:0043, serial 85734323430351D0D0A1\nDriver cdc_acm\n")
                   + unoLink;
        QTest::newRow("adapter without strings or serial number, udev properties")
            << "ttyUSB0"
            << "CH340 serial converter — QinHeng Electronics\nUSB 1a86:7523\nDriver ch341\n"
               "/dev/serial/by-id/usb-1a86_USB2.0-Serial-if00-port0";
        QTest::newRow("adapter, sysfs only")
            << "ttyUSB1" << "USB2.0-Serial\nUSB 1a86:7523\nDriver ch341";
        QTest::newRow("board with serial number, sysfs only")
            << "ttyACM1"
            << "Pico — Raspberry Pi\nUSB 2e8a:000a, serial E660583883724A2F\nDriver cdc_acm";
        QTest::newRow("on-board UART") << "ttyS1" << "Driver serial8250";
    }

    void toolTips()
    {
        QFETCH(QString, name);
        QFETCH(QString, toolTip);
        QCOMPARE(toolTipOf(name), toolTip);
    }
};

QTEST_GUILESS_MAIN(TestPortDescription)
#include "tst_portdescription.moc"
