// The port choice's rows over the live port list, from umockdev: rows come and go one
// port at a time, and what a row tells is renewed when its device changes.
#include <umockdev.h> // before Qt: glib's headers use the word "signals"

#include "mockdevices.h"
#include "portlistmodel.h"
#include "serialport.h"
#include "serialportmanager.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <memory>

class TestPortListModel : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<MockDevices> m_devices;
    std::unique_ptr<SerialPortManager> m_ports;
    std::unique_ptr<PortListModel> m_rows;
    QString m_acm0;
    QString m_usb1;

    QStringList names() const
    {
        QStringList shown;
        for (int row = 0; row < m_rows->rowCount(); ++row)
            shown << m_rows->index(row).data().toString();
        return shown;
    }

    // The row changes as the model told them, in order: "+2..3", "-0..0", "reset".
    QStringList m_changes;

    void recordChanges()
    {
        m_changes.clear();
        connect(m_rows.get(), &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex &, int first, int last) {
                    m_changes << QStringLiteral("+%1..%2").arg(first).arg(last);
                });
        connect(m_rows.get(), &QAbstractItemModel::rowsRemoved, this,
                [this](const QModelIndex &, int first, int last) {
                    m_changes << QStringLiteral("-%1..%2").arg(first).arg(last);
                });
        connect(m_rows.get(), &QAbstractItemModel::modelReset, this,
                [this] { m_changes << QStringLiteral("reset"); });
        connect(m_rows.get(), &QAbstractItemModel::layoutChanged, this,
                [this] { m_changes << QStringLiteral("layout"); });
    }

private slots:
    void init()
    {
        m_devices = std::make_unique<MockDevices>();
        m_acm0 = m_devices->addUsbSerial(QStringLiteral("ttyACM0"), 0);
        m_usb1 = m_devices->addUsbSerial(QStringLiteral("ttyUSB1"), 1);
        m_devices->addUsbSerial(QStringLiteral("ttyUSB2"), 2);
        m_ports = std::make_unique<SerialPortManager>();
        m_rows = std::make_unique<PortListModel>(m_ports.get());
        recordChanges();
    }

    void cleanup()
    {
        m_rows.reset();
        m_ports.reset();
        m_devices.reset();
    }

    // An arrival is rows inserted at the end, a departure its own row removed: the rows of
    // the ports that stay are the same rows throughout, as a view's selection needs.
    void rowsComeAndGoOneByOne()
    {
        QCOMPARE(names(), (QStringList{"ttyACM0", "ttyUSB1", "ttyUSB2"}));
        const QPersistentModelIndex acm0 = m_rows->index(0);
        const QPersistentModelIndex usb2 = m_rows->index(2);

        m_devices->announce(m_devices->addUsbSerial(QStringLiteral("ttyUSB3"), 3), "add");
        QTRY_COMPARE(names(), (QStringList{"ttyACM0", "ttyUSB1", "ttyUSB2", "ttyUSB3"}));
        m_devices->unplug(m_usb1);
        QTRY_COMPARE(names(), (QStringList{"ttyACM0", "ttyUSB2", "ttyUSB3"}));
        QCOMPARE(m_changes, (QStringList{"+3..3", "-1..1"}));
        QCOMPARE(acm0.row(), 0);
        QCOMPARE(usb2.row(), 1);
        QCOMPARE(m_rows->portAt(usb2.row())->name(), QStringLiteral("ttyUSB2"));
        QCOMPARE(m_rows->rowOf(m_ports->availablePorts().at(2)), 2);
        QCOMPARE(m_rows->portAt(2)->path(), QStringLiteral("/dev/ttyUSB3"));

        // Quitting empties the list: its rows go, as rows.
        m_ports->closeAllForQuit();
        QCOMPARE(m_rows->rowCount(), 0);
        QCOMPARE(m_changes.constLast(), QStringLiteral("-0..2"));
        QVERIFY(!m_changes.contains(QStringLiteral("reset")));
    }

    // What a row tells is the device's latest: a listed port whose device now tells more
    // is told anew, and its row alone is said to have changed.
    void rowRenewedWhenItsDeviceChanges()
    {
        const QModelIndex acm0 = m_rows->index(0);
        QCOMPARE(acm0.data(Qt::ToolTipRole).toString(),
                 QStringLiteral("<p style=\"white-space:pre-wrap\">USB 2341:0043\nDriver cdc_acm</p>"));
        QCOMPARE(m_rows->description(m_rows->portAt(acm0.row())).identity(),
                 QStringLiteral("USB 2341:0043"));
        QSignalSpy changed(m_rows.get(), &QAbstractItemModel::dataChanged);

        umockdev_testbed_set_property(m_devices->testbed(), m_acm0.toUtf8().constData(),
                                      "ID_SERIAL_SHORT", "95530343834351A0B1C2");
        m_devices->announce(m_acm0, "add");
        QTRY_COMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).toModelIndex(), acm0);
        QCOMPARE(changed.first().at(1).toModelIndex(), acm0);
        QCOMPARE(m_rows->description(m_rows->portAt(acm0.row())).identity(),
                 QStringLiteral("USB 2341:0043, serial 95530343834351A0B1C2"));
        QCOMPARE(m_rows->description(m_rows->portAt(0)).identity(),
                 QStringLiteral("USB 2341:0043, serial 95530343834351A0B1C2"));
        QVERIFY(m_changes.isEmpty()); // no row came or went

        // The same device, as it was: nothing to tell anew.
        QSignalSpy connected(m_ports.get(), &SerialPortManager::portsConnected);
        m_devices->announce(m_acm0, "add");
        QVERIFY(connected.wait(5000));
        QCOMPARE(changed.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestPortListModel)
#include "tst_portlistmodel.moc"
