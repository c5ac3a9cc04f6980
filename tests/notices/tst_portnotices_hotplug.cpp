/*
 * Plugs and unplugs mock tty devices and checks that each event leads to exactly one desktop
 * notice, later withdrawn. A uevent sent through the testbed reaches the port manager, whose
 * signals drive the controller, and the daemon records what the controller sends. The testbed, its
 * USB parent and the log sink last for the whole run, while manager, controller and daemon are
 * made anew in each test. Whether a tty is added before or after the manager is built decides if
 * it counts as present at start or as arriving.
 */
#include "apppaths.h"
#include "dererivcontroller.h"
#include "notificationdaemon.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "systemlog.h"

#include <QRegularExpression>
#include <QTest>

// GLib names a struct member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <umockdev.h>
#pragma pop_macro("signals")

#include <memory>

namespace {

// Strings returned by umockdev are allocated by GLib and must go back through g_free, not delete.
struct GFreeDeleter
{
    void operator()(gchar *text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

QStringList listedNames(const SerialPortManager &manager)
{
    QStringList names;
    for (const SerialPort *port : manager.availablePorts())
        names << port->name();
    return names;
}

} // namespace

// Ports plugged and unplugged under umockdev, through the real port list and controller,
// with dbusmock's notification daemon on a private session bus.
class TestPortNoticesHotplug : public QObject
{
    Q_OBJECT

private:
    // Owned reference, held from initTestCase to cleanupTestCase.
    UMockdevTestbed *m_testbed = nullptr;
    GText m_usb;
    std::unique_ptr<SerialPortManager> m_ports;
    // Holds a raw pointer to m_ports, hence declared after it and reset before it.
    std::unique_ptr<DerErerivController> m_controller;
    NotificationDaemon m_daemon;
    QStringList m_log;
    LogSink m_previous;
    // The selection as the first listener of portsDisconnected sees it, i.e. before the
    // controller posts its notice.
    QList<SerialPort *> m_selectionAtDeparture;

    // With minor "80" the device gets dev "4:80". Callers that want an arrival noticed send the
    // "add" event themselves.
    GText addTty(const char *name, const char *minor)
    {
        const QByteArray dev = QByteArray("4:") + minor;
        const QByteArray node = QByteArray("/dev/") + name;
        // Two null-terminated lists follow the parent: sysfs attributes, then udev properties. The
        // first nullptr is what separates them.
        GText path(umockdev_testbed_add_device(
            m_testbed, "tty", name, m_usb.get(), "dev", dev.constData(), nullptr, "DEVNAME",
            node.constData(), "MAJOR", "4", "MINOR", minor, nullptr));
        return path;
    }
    void unplug(const GText &path)
    {
        // The event carries the device's properties, so it goes before the device.
        umockdev_testbed_uevent(m_testbed, path.get(), "remove");
        umockdev_testbed_remove_device(m_testbed, path.get());
    }

    // Exactly one notice with these texts, and its withdrawal three seconds later.
    void expectOneNotice(const QString &title, const QString &body)
    {
        // A failed check returns from this helper only; the calling test carries on.
        QTRY_COMPARE(m_daemon.calls(QStringLiteral("Notify")).size(), 1);
        const QVariantList args = m_daemon.calls(QStringLiteral("Notify")).constFirst();
        QCOMPARE(args.value(3).toString(), title);
        QCOMPARE(args.value(4).toString(), body);
        QTRY_COMPARE_WITH_TIMEOUT(m_daemon.calls(QStringLiteral("CloseNotification")).size(), 1,
                                  8000);
        QTest::qWait(300); // anything late would arrive now
        // The waits above are satisfied as soon as a count reaches 1, so only this second look
        // catches a duplicate.
        QCOMPARE(m_daemon.calls(QStringLiteral("Notify")).size(), 1);
        QCOMPARE(m_daemon.calls(QStringLiteral("CloseNotification")).size(), 1);
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join('\n')));
    }

private slots:
    void initTestCase()
    {
        m_testbed = umockdev_testbed_new();
        // False unless umockdev's preload library is active, without which the machine's real
        // devices would be seen.
        QVERIFY(umockdev_in_mock_environment());
        m_usb.reset(umockdev_testbed_add_device(m_testbed, "usb", "usb1", nullptr, "idVendor",
                                                "2341", "idProduct", "0043", nullptr, "ID_MODEL",
                                                "Uno", nullptr));
        QVERIFY(m_usb);

        m_previous = setLogSink([this](const QString &line) { m_log << line; });
    }
    void cleanupTestCase()
    {
        // The sink captures this, so it must be replaced before the test object goes.
        setLogSink(m_previous);
        g_clear_object(&m_testbed);
    }
    void init()
    {
        m_log.clear();
        // Qt forgets this pattern after each test function, so it is set again every time.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
        m_selectionAtDeparture.clear();
    }
    void cleanup()
    {
        m_controller.reset();
        m_ports.reset();
        m_daemon.kill();
    }

    void bluetoothPortPresentAtStartIsNotListedButItsDepartureIsNotified()
    {
        GText bluetooth = addTty("ttyBluetooth0", "80");
        m_ports = std::make_unique<SerialPortManager>();
        m_controller = std::make_unique<DerErerivController>(
            AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)), m_ports.get());
        // Shows that the notice below does not depend on the port having been listed.
        QVERIFY(!listedNames(*m_ports).contains(QStringLiteral("ttyBluetooth0")));
        QVERIFY(m_daemon.start());

        unplug(bluetooth);
        expectOneNotice(
            QStringLiteral("Serial Port Disconnected"),
            QStringLiteral("Serial Port ttyBluetooth0 was disconnected from this computer."));
    }

    void bluetoothPortArrivingLaterIsListedAndNotified()
    {
        m_ports = std::make_unique<SerialPortManager>();
        m_controller = std::make_unique<DerErerivController>(
            AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)), m_ports.get());
        QVERIFY(m_daemon.start());

        GText bluetooth = addTty("ttyBluetooth0", "80");
        umockdev_testbed_uevent(m_testbed, bluetooth.get(), "add");
        QTRY_VERIFY(listedNames(*m_ports).contains(QStringLiteral("ttyBluetooth0")));
        expectOneNotice(
            QStringLiteral("Serial Port Connected"),
            QStringLiteral("Serial Port ttyBluetooth0 was connected to this computer."));
        // No "remove" event is sent, so this only tidies the testbed for the next test and causes
        // no notice.
        umockdev_testbed_remove_device(m_testbed, bluetooth.get());
    }

    void unpluggingSelectedPortNotifiesAfterSelectionIsCleared()
    {
        GText acm = addTty("ttyACM0", "81");
        m_ports = std::make_unique<SerialPortManager>();
        // Connected before the controller subscribes, so it runs just before the notice.
        connect(m_ports.get(), &SerialPortManager::portsDisconnected, this,
                [this] { m_selectionAtDeparture << m_controller->serialPort(); });
        // The lambda above reads m_controller when the signal fires, so this must be set before
        // events are handled.
        m_controller = std::make_unique<DerErerivController>(
            AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)), m_ports.get());
        // An exact match, so a tty left behind by an earlier test would show up here if listed.
        QCOMPARE(listedNames(*m_ports), QStringList{QStringLiteral("ttyACM0")});
        m_controller->setSerialPort(m_ports->availablePorts().constFirst());
        QVERIFY(m_daemon.start());

        unplug(acm);
        expectOneNotice(QStringLiteral("Serial Port Disconnected"),
                        QStringLiteral("Serial Port ttyACM0 was disconnected from this computer."));
        // One null entry means one signal with the selection already cleared. A port still
        // selected would give its pointer instead, and a second signal a second entry.
        QCOMPARE(m_selectionAtDeparture, QList<SerialPort *>{nullptr});
        QCOMPARE(m_controller->serialPort(), nullptr);
        QVERIFY(m_ports->availablePorts().isEmpty());
    }
};

QTEST_MAIN(TestPortNoticesHotplug)
#include "tst_portnotices_hotplug.moc"
