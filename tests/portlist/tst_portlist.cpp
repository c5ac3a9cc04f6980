/*
 * Runs SerialPortManager against a mock device tree and checks which ttys it lists, in what order,
 * and what it signals as devices come and go. Each test starts from the same set of devices and a
 * new manager, then announces or unplugs devices and lets the event loop deliver the news. Signal
 * spies count the list changes, arrivals and departures, while a recording delegate captures what
 * a port's owner is told and when. The mock devices must exist before the manager and outlive it,
 * and a delegate local to a test is detached from its port before the test ends.
 */
#include "boards.h"
#include "mockdevices.h"
#include "portlisting.h"
#include "serialport.h"
#include "serialportdelegate.h"
#include "serialportmanager.h"
#include "systemlog.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Keeps the order of the list, so comparing its result checks the order of the ports as well as
// which are there.
QStringList namesOf(const QList<SerialPort *> &ports)
{
    QStringList names;
    for (const SerialPort *port : ports)
        names << port->name();
    return names;
}

// Records what a port's delegate hears, and what the list looked like at that moment.
class RecordingDelegate : public SerialPortDelegate
{
public:
    explicit RecordingDelegate(SerialPortManager *manager) : m_manager(manager) {}

    void serialPortDidReceiveData(SerialPort *, const QByteArray &) override {}
    void serialPortWasRemovedFromSystem(SerialPort *port) override
    {
        removed << port;
        // Sampled inside the callback, since by the time the test looks again the port has already
        // left the list.
        listedAtRemoval = m_manager->availablePorts().contains(port);
        openAtRemoval = port->isOpen();
    }

    QList<SerialPort *> removed;
    // Both flags start at the opposite of what the departure test expects, so a callback that
    // never came cannot pass for a correct one.
    bool listedAtRemoval = false;
    bool openAtRemoval = true;

private:
    SerialPortManager *m_manager;
};

} // namespace

class TestPortList : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<MockDevices> m_devices;
    std::unique_ptr<SerialPortManager> m_ports;
    // What the mock returned for two of the devices made in init(); tests pass these back to
    // announce or unplug the same device.
    QString m_acm0;
    QString m_bluetooth;

    SerialPort *listed(const QString &name) const { return listedPort(*m_ports, name); }

private slots:
    // Qt Test runs this before each test function and cleanup() after it, so no test sees ports
    // that another added or removed.
    void init()
    {
        m_devices = std::make_unique<MockDevices>();
        // Of these five only ttyACM0 and ttyS1 are to be listed: tty5 is virtual, ttyBlueTooth0
        // falls to the name filter, and ttyS0, made with 0 as its last argument, is a phantom 8250
        // slot.
        m_acm0 = m_devices->addUsbBoard(Boards::uno());
        m_devices->addVirtualTty(QStringLiteral("tty5"), 5);
        m_bluetooth = m_devices->addUsbSerial(QStringLiteral("ttyBlueTooth0"), 1);
        m_devices->addPlatform8250(QStringLiteral("ttyS0"), 64, 0);
        m_devices->addPlatform8250(QStringLiteral("ttyS1"), 65, 4);
        // The monitor must be made after the testbed exists.
        m_ports = std::make_unique<SerialPortManager>();
    }

    void cleanup()
    {
        // The manager goes first, while the testbed it watches still exists.
        m_ports.reset();
        m_devices.reset();
    }

    void enumeratesRealPortsOnly()
    {
        QCOMPARE(namesOf(m_ports->availablePorts()), (QStringList{"ttyACM0", "ttyS1"}));
        QCOMPARE(listed(QStringLiteral("ttyACM0"))->path(), QStringLiteral("/dev/ttyACM0"));
    }

    // A tty that udev cannot read is left out, and the log says which.
    void unreadableDeviceLoggedAndLeftOut()
    {
        const QString gone =
            QStringLiteral("/sys/devices/pci0000:00/0000:00:14.0/gone/tty/ttyGone");
        // A dangling link: its target is never created. From /sys/class/tty, "../.." is /sys, and
        // mid(4) cuts "/sys" off the path, so the link reads ../../devices/pci0000:00/ and so on.
        QVERIFY(QFile::link(QStringLiteral("../..") + gone.mid(4),
                            m_devices->rootDir() + QStringLiteral("/sys/class/tty/ttyGone")));
        QStringList log;
        const LogSink previous = setLogSink([&](const QString &line) { log << line; });
        const SerialPortManager ports;
        // Put back before the checks, because a failing QCOMPARE returns at once and would leave a
        // sink that refers to the dead local log.
        setLogSink(previous);
        QCOMPARE(namesOf(ports.availablePorts()), (QStringList{"ttyACM0", "ttyS1"}));
        QCOMPARE(log.size(), 1);
        QVERIFY2(log.constFirst().startsWith(
                     QStringLiteral("Serial ports: udev cannot read %1: ").arg(gone)),
                 qPrintable(log.constFirst()));
    }

    void arrivalAppendsAndAnnounces()
    {
        QSignalSpy changed(m_ports.get(), &SerialPortManager::availablePortsChanged);
        QSignalSpy connected(m_ports.get(), &SerialPortManager::portsConnected);

        m_devices->announce(m_devices->addUsbBoard(Boards::ch340(QStringLiteral("ttyUSB0"), 2)),
                            "add");
        // The announcement is handled in the event loop that wait() runs, so the signal cannot be
        // missed between the two lines.
        QVERIFY(connected.wait(5000));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(namesOf(m_ports->availablePorts()), (QStringList{"ttyACM0", "ttyS1", "ttyUSB0"}));
        const auto payload = connected.first().first().value<QList<SerialPort *>>();
        QCOMPARE(payload, QList<SerialPort *>{listed(QStringLiteral("ttyUSB0"))});

        // Already listed: no change, an event with no ports.
        m_devices->announce(m_acm0, "add");
        QVERIFY(connected.wait(5000));
        QCOMPARE(changed.size(), 1);
        QVERIFY(connected.last().first().value<QList<SerialPort *>>().isEmpty());

        // Neither a virtual tty nor a phantom 8250 slot is a port when it arrives.
        m_devices->announce(m_devices->addVirtualTty(QStringLiteral("tty6"), 6), "add");
        m_devices->announce(m_devices->addPlatform8250(QStringLiteral("ttyS2"), 66, 0), "add");
        // This arrival is the marker: once it has been signalled, the two announced before it have
        // had their turn.
        m_devices->announce(m_devices->addUsbSerial(QStringLiteral("ttyBluetooth1"), 3), "add");
        QVERIFY(connected.wait(5000));
        // The name filter is for enumeration only: arrivals are listed whatever their name.
        QCOMPARE(namesOf(connected.last().first().value<QList<SerialPort *>>()),
                 QStringList{"ttyBluetooth1"});
        // One for ttyUSB0, one empty for the repeated ttyACM0 and one for ttyBluetooth1; the
        // virtual tty and the phantom slot caused none.
        QCOMPARE(connected.size(), 3);
    }

    void departureClosesTellsDelegateThenAnnounces()
    {
        SerialPort *acm0 = listed(QStringLiteral("ttyACM0"));
        RecordingDelegate delegate(m_ports.get());
        acm0->setDelegate(&delegate);
        QSignalSpy changed(m_ports.get(), &SerialPortManager::availablePortsChanged);
        QSignalSpy disconnected(m_ports.get(), &SerialPortManager::portsDisconnected);
        bool removedBeforeSignal = false;
        // Looks at the delegate's record while the signal is being emitted; it holds one port only
        // if the delegate was told first.
        connect(m_ports.get(), &SerialPortManager::portsDisconnected, this,
                [&] { removedBeforeSignal = delegate.removed.size() == 1; });

        // Kept in /sys so that it can be plugged again below.
        m_devices->announce(m_acm0, "remove");
        QVERIFY(disconnected.wait(5000));
        QCOMPARE(delegate.removed, QList<SerialPort *>{acm0});
        QVERIFY(delegate.listedAtRemoval); // told before it leaves the list
        QVERIFY(!delegate.openAtRemoval);
        QVERIFY(removedBeforeSignal);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(namesOf(m_ports->availablePorts()), QStringList{"ttyS1"});
        QCOMPARE(disconnected.first().first().value<QList<SerialPort *>>(),
                 QList<SerialPort *>{acm0});
        // The port object outlives this test's delegate and is used again below, so it must not
        // keep the pointer.
        acm0->setDelegate(nullptr);

        // Plugged again: the same object for the same path.
        m_devices->announce(m_acm0, "add");
        // Compares pointers, not names: a new object for the same path would fail here.
        QTRY_COMPARE(listed(QStringLiteral("ttyACM0")), acm0);
    }

    // Without udev's database only the links on disk tell a board's stable name: the one
    // that leads to the port's node.
    void stableLinkFoundOnDiskWithoutUdevDatabase()
    {
        const QString byId = m_devices->rootDir() + QStringLiteral("/dev/serial/by-id");
        QVERIFY(QDir().mkpath(byId));
        const QString other = byId + QStringLiteral("/usb-Other_Board-if00");
        const QString ours = byId + QStringLiteral("/usb-Arduino_Uno_85734323430351D0D0A1-if00");
        QVERIFY(QFile::link(QStringLiteral("../../ttyACM0"), other));
        // This link is named after an Uno but leads to ttyACM5, the Mega below, while the other
        // leads to ttyACM0. Only following the links, not matching names, gives the expected
        // answer.
        QVERIFY(QFile::link(QStringLiteral("../../ttyACM5"), ours));
        // Runs on every way out, including the early return of a failed check.
        const auto removeLinks = qScopeGuard([&] { QDir(byId).removeRecursively(); });

        // No udev properties, so no DEVLINKS.
        MockDevices::UsbBoard mega = Boards::mega(QStringLiteral("ttyACM5"), 5);
        mega.udevProperties = false;
        m_devices->announce(m_devices->addUsbBoard(mega), "add");
        SerialPort *port = waitUntilListed(*m_ports, QStringLiteral("ttyACM5"));
        QVERIFY(port);
        // The expected path is the one a user would see, without the testbed's root folder in
        // front.
        QCOMPARE(m_ports->portInfo(port).stableLink(),
                 QStringLiteral("/dev/serial/by-id/usb-Arduino_Uno_85734323430351D0D0A1-if00"));
        // A port that no link leads to has none.
        QCOMPARE(m_ports->portInfo(listed(QStringLiteral("ttyS1"))).stableLink(), QString());
    }

    // What is known of a port listed at start is read when first asked for, not while the
    // window is being made: what the board says by then is what is shown.
    void listedPortIsReadWhenFirstAsked()
    {
        MockDevices::UsbBoard mega = Boards::mega(QStringLiteral("ttyACM5"), 5);
        mega.udevProperties = false; // its serial number is then the USB device's own
        const QString tty = m_devices->addUsbBoard(mega);
        // A second manager, made once the board is there, so that ttyACM5 is found by enumeration
        // and not by an arrival.
        const SerialPortManager ports;
        SerialPort *port = listedPort(ports, QStringLiteral("ttyACM5"));
        QVERIFY(port);
        // The serial number belongs to the USB device, three levels above the tty. section(0, -4)
        // drops the last three parts of the path: /a/b/c/d would become /a.
        m_devices->setAttribute(tty.section(QLatin1Char('/'), 0, -4), "serial",
                                QStringLiteral("E6614103E7452D2F"));
        QCOMPARE(ports.portInfo(port).serialNumber(), QStringLiteral("E6614103E7452D2F"));
        // Read once: later changes come with the board's next arrival.
        m_devices->setAttribute(tty.section(QLatin1Char('/'), 0, -4), "serial",
                                QStringLiteral("85734323430351D0D0A1"));
        QCOMPARE(ports.portInfo(port).serialNumber(), QStringLiteral("E6614103E7452D2F"));
    }

    void departureOfUnlistedDevice()
    {
        QSignalSpy changed(m_ports.get(), &SerialPortManager::availablePortsChanged);
        QSignalSpy disconnected(m_ports.get(), &SerialPortManager::portsDisconnected);

        // This port was filtered out at enumeration, yet its departure is still announced, with a
        // port object that carries its name and path. The list did not change, so
        // availablePortsChanged stays silent.
        m_devices->unplug(m_bluetooth);
        QVERIFY(disconnected.wait(5000));
        const auto payload = disconnected.first().first().value<QList<SerialPort *>>();
        QCOMPARE(namesOf(payload), QStringList{"ttyBlueTooth0"});
        QCOMPARE(payload.first()->path(), QStringLiteral("/dev/ttyBlueTooth0"));
        QCOMPARE(changed.size(), 0);
        QCOMPARE(namesOf(m_ports->availablePorts()), (QStringList{"ttyACM0", "ttyS1"}));
        QVERIFY(!disconnected.wait(200)); // one departure, one event
    }

    void waitsWhileModalDialogRuns()
    {
        // While the predicate returns true, the manager holds back arrivals and departures alike.
        m_ports->deferWhile(this, [] { return QApplication::activeModalWidget() != nullptr; });
        QSignalSpy connected(m_ports.get(), &SerialPortManager::portsConnected);
        QSignalSpy disconnected(m_ports.get(), &SerialPortManager::portsDisconnected);

        QDialog dialog;
        dialog.setModal(true);
        // show() and not exec(), which would block here until the dialog closed.
        dialog.show();
        QTRY_VERIFY(QApplication::activeModalWidget() == &dialog);

        m_devices->announce(m_devices->addUsbSerial(QStringLiteral("ttyUSB7"), 7), "add");
        m_devices->unplug(m_acm0);
        // The event loop runs during this wait, so the zero counts below mean the events were held
        // back, not that nothing had a chance to deliver them.
        QTest::qWait(300);
        QCOMPARE(connected.size(), 0);
        QCOMPARE(disconnected.size(), 0);
        QCOMPARE(namesOf(m_ports->availablePorts()), (QStringList{"ttyACM0", "ttyS1"}));

        dialog.close();
        // The departure was announced last, so once it is signalled the arrival must have been
        // too.
        QTRY_COMPARE(disconnected.size(), 1);
        QCOMPARE(connected.size(), 1);
        QCOMPARE(namesOf(m_ports->availablePorts()), (QStringList{"ttyS1", "ttyUSB7"}));
    }

    void quitEmptiesListWithoutAnnouncing()
    {
        SerialPort *acm0 = listed(QStringLiteral("ttyACM0"));
        SerialPort *s1 = listed(QStringLiteral("ttyS1"));
        RecordingDelegate first(m_ports.get());
        RecordingDelegate second(m_ports.get());
        acm0->setDelegate(&first);
        s1->setDelegate(&second);
        QSignalSpy changed(m_ports.get(), &SerialPortManager::availablePortsChanged);
        QSignalSpy disconnected(m_ports.get(), &SerialPortManager::portsDisconnected);

        // Both delegates hear of the removal, but the list changes in one step: one
        // availablePortsChanged for two ports, and no portsDisconnected.
        m_ports->closeAllForQuit();
        QCOMPARE(first.removed, QList<SerialPort *>{acm0});
        QCOMPARE(second.removed, QList<SerialPort *>{s1});
        QVERIFY(m_ports->availablePorts().isEmpty());
        QCOMPARE(changed.size(), 1);
        QCOMPARE(disconnected.size(), 0);
        acm0->setDelegate(nullptr);
        s1->setDelegate(nullptr);
    }
};

// A full QApplication is needed here for the modal dialog.
QTEST_MAIN(TestPortList)
#include "tst_portlist.moc"
