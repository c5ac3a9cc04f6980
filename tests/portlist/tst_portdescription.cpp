// glib headers use "signals" as an identifier: include them before any Qt header.
#include <umockdev.h>

#include "boards.h"
#include "mockdevices.h"
#include "portdescription.h"
#include "portlisting.h"
#include "portlistmodel.h"
#include "serialport.h"
#include "serialportmanager.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace {

using Boards::unoLink;

// A Pico, sysfs only, with a serial number of the test's choice.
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

    SerialPort *listed(const QString &name) const { return listedPort(*m_ports, name); }

    QString toolTipOf(const QString &name) const
    {
        SerialPort *port = listed(name);
        return port ? PortDescription(port->path(), m_ports->portInfo(port)).lines().join('\n')
                    : QStringLiteral("(not listed)");
    }

    // Runs `ask` in a child whose real user, the one access() asks for, is nobody, and
    // returns what it said. The child's saved user stays root, so that `ask` can take
    // root's rights back for a moment (seteuid) to change the node under it.
    static QByteArray askAsNobody(const std::function<QByteArray()> &ask)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) < 0)
            return "(no pipe)";
        const pid_t child = fork();
        if (child < 0)
            return "(no child)";
        if (child == 0) {
            ::close(fds[0]);
            const QByteArray answer = setgroups(0, nullptr) < 0 || setresgid(65534, 65534, 0) < 0 ||
                                              setresuid(65534, 65534, 0) < 0
                                          ? QByteArray("(cannot become nobody)")
                                          : ask();
            const bool written =
                ::write(fds[1], answer.constData(), answer.size()) == answer.size();
            _exit(written ? 0 : 1);
        }
        ::close(fds[1]);
        QByteArray answer;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0)
            answer.append(buffer, got);
        ::close(fds[0]);
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "(the child failed)";
        return answer;
    }

    // Makes the testbed's ttyS1 node (a link to the pty behind it) the group's, with the mode.
    bool setNode(const QString &group, int mode) const
    {
        const ::group *entry = getgrnam(group.toLocal8Bit().constData());
        const QByteArray root = m_devices->rootDir().toLocal8Bit();
        const QByteArray node = root + "/dev/ttyS1";
        // The testbed is private to its maker, and its dev folder is made under the
        // umask of whoever runs the tests (077 would hide the node from nobody).
        return entry && chmod(root.constData(), 0755) == 0 &&
               chmod((root + "/dev").constData(), 0755) == 0 &&
               chown(node.constData(), 0, entry->gr_gid) == 0 &&
               chmod(node.constData(), mode_t(mode)) == 0;
    }

private slots:
    void initTestCase()
    {
        m_devices = std::make_unique<MockDevices>();
        m_devices->addUsbBoard(Boards::uno());
        m_devices->addUsbBoard(Boards::ch340());
        m_devices->addUsbBoard(Boards::mega());
        m_devices->addUsbBoard(Boards::hostile());
        MockDevices::UsbBoard bare = Boards::ch340(QStringLiteral("ttyUSB1"), 2);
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
        QTest::addColumn<QString>("identity"); // the line under the port choice
        QTest::newRow("board with serial number, udev properties")
            << "ttyACM0"
            << QStringLiteral("Arduino Uno — Arduino (www.arduino.cc)\n"
                              "USB 2341:0043, serial 85734323430351D0D0A1\nDriver cdc_acm\n") +
                   unoLink
            << QStringLiteral("Arduino Uno — Arduino (www.arduino.cc), "
                              "USB 2341:0043, serial 85734323430351D0D0A1");
        QTest::newRow("another board of the same maker")
            << "ttyACM2"
            << QStringLiteral("Arduino Mega 2560 — Arduino (www.arduino.cc)\n"
                              "USB 2341:0042, serial 75833353035351C0E1A2\nDriver cdc_acm\n") +
                   Boards::megaLink
            << QStringLiteral("Arduino Mega 2560 — Arduino (www.arduino.cc), "
                              "USB 2341:0042, serial 75833353035351C0E1A2");
        // Markup stays text here (a tooltip escapes it); the override and the length may
        // not stand.
        QTest::newRow("board with hostile strings")
            << "ttyACM6"
            << QStringLiteral("<b>Uno</b> & co\uFFFDexe.txt — ") + QString(255, QLatin1Char('M')) +
                   QStringLiteral("\u2026\nUSB 2341:0043, serial <i>1</i>\nDriver cdc_acm")
            << QStringLiteral("<b>Uno</b> & co\uFFFDexe.txt — ") + QString(255, QLatin1Char('M')) +
                   QStringLiteral("\u2026, USB 2341:0043, serial <i>1</i>");
        QTest::newRow("adapter without strings or serial number, udev properties")
            << "ttyUSB0"
            << "CH340 serial converter — QinHeng Electronics\nUSB 1a86:7523\nDriver ch341\n" +
                   Boards::ch340Link
            << "CH340 serial converter — QinHeng Electronics, USB 1a86:7523";
        QTest::newRow("adapter, sysfs only") << "ttyUSB1"
                                             << "USB2.0-Serial\nUSB 1a86:7523\nDriver ch341"
                                             << "USB2.0-Serial, USB 1a86:7523";
        QTest::newRow("board with serial number, sysfs only")
            << "ttyACM1"
            << "Pico — Raspberry Pi\nUSB 2e8a:000a, serial E660583883724A2F\nDriver cdc_acm"
            << "Pico — Raspberry Pi, USB 2e8a:000a, serial E660583883724A2F";
        QTest::newRow("on-board UART") << "ttyS1"
                                       << "Driver serial8250"
                                       << "";
    }

    void toolTips()
    {
        QFETCH(QString, name);
        QFETCH(QString, toolTip);
        QFETCH(QString, identity);
        QCOMPARE(toolTipOf(name), toolTip);
        SerialPort *port = listed(name);
        QVERIFY(port);
        const PortDescription description(port->path(), m_ports->portInfo(port));
        QCOMPARE(description.identity(), identity);
        QCOMPARE(description.accessProblem(), QString()); // root may open them all
    }

    // Another board under a listed path, or a listed board that now tells more: what is
    // shown is what the latest arrival said.
    void arrivalsRenewWhatIsKnown()
    {
        QSignalSpy connected(m_ports.get(), &SerialPortManager::portsConnected);
        QSignalSpy changed(m_ports.get(), &SerialPortManager::availablePortsChanged);
        QSignalSpy redescribed(m_ports.get(), &SerialPortManager::portInfoChanged);
        SerialPort *acm1 = listed(QStringLiteral("ttyACM1"));

        // Another board in the same socket: the same syspath and name, another serial number.
        const QString pico = m_devices->addUsbBoard(::pico(QStringLiteral("E660583883724A2F")));
        m_devices->announce(pico, "remove");
        QTRY_VERIFY(!listed(QStringLiteral("ttyACM1")));
        umockdev_testbed_set_attribute(m_devices->testbed(),
                                       pico.section(QLatin1Char('/'), 0, -4).toUtf8().constData(),
                                       "serial", "E6614103E7452D2F");
        m_devices->announce(pico, "add");
        QTRY_COMPARE(connected.size(), 1);
        QCOMPARE(listed(QStringLiteral("ttyACM1")), acm1);
        QCOMPARE(toolTipOf(QStringLiteral("ttyACM1")),
                 QStringLiteral("Pico — Raspberry Pi\nUSB 2e8a:000a, serial E6614103E7452D2F\n"
                                "Driver cdc_acm"));
        QCOMPARE(redescribed.size(), 0);

        // The same device again, now with what udevd found out (its database was late).
        const QString acm0 = m_devices->addUsbBoard(Boards::uno());
        umockdev_testbed_set_property(m_devices->testbed(), acm0.toUtf8().constData(),
                                      "ID_SERIAL_SHORT", "95530343834351A0B1C2");
        const int changesBefore = changed.size();
        m_devices->announce(acm0, "add");
        QTRY_COMPARE(connected.size(), 2);
        QCOMPARE(redescribed.size(), 1);
        QCOMPARE(redescribed.first().first().value<QList<SerialPort *>>(),
                 QList<SerialPort *>{listed(QStringLiteral("ttyACM0"))});
        QCOMPARE(changed.size(), changesBefore);
        QVERIFY2(
            toolTipOf(QStringLiteral("ttyACM0")).contains(QLatin1String("95530343834351A0B1C2")),
            qPrintable(toolTipOf(QStringLiteral("ttyACM0"))));

        // Nothing new: nothing to redraw.
        m_devices->announce(acm0, "add");
        QTRY_COMPARE(connected.size(), 3);
        QCOMPARE(redescribed.size(), 1);
    }

    // The tests run as root, whom access() never refuses; the check is made in a child
    // that has become nobody, in this process image, since the build tree need not be
    // reachable by nobody.
    void permissionAsUnprivilegedUser_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("advice"); // empty: none
        QTest::newRow("group may read and write")
            << 0660 << "dialout"
            << QStringLiteral("You may not open /dev/ttyS1: add yourself to the group \"dialout\" "
                              "and log in again.");
        QTest::newRow("another group") // as on distributions that use uucp
            << 0660 << "uucp"
            << QStringLiteral("You may not open /dev/ttyS1: add yourself to the group \"uucp\" "
                              "and log in again.");
        QTest::newRow("owner only")
            << 0600 << "dialout"
            << QStringLiteral("You may not open /dev/ttyS1: ask your administrator for read and "
                              "write access to it.");
        QTest::newRow("everyone may") << 0666 << "dialout" << QString();
    }

    void permissionAsUnprivilegedUser()
    {
        QFETCH(int, mode);
        QFETCH(QString, group);
        QFETCH(QString, advice);
        if (geteuid() != 0)
            QSKIP("becoming another user needs root");
        QVERIFY(setNode(group, mode));

        SerialPort *port = listed(QStringLiteral("ttyS1"));
        QVERIFY(port);
        const SerialPortInfo info = m_ports->portInfo(port);
        const QByteArray answer = askAsNobody([&] {
            const PortDescription description(port->path(), info);
            return (description.lines().join('\n') + QChar(0) + description.identity() + QChar(0) +
                    description.accessProblem())
                .toUtf8();
        });

        QStringList expected{QStringLiteral("Driver serial8250")};
        if (!advice.isEmpty())
            expected << advice;
        const QStringList told = QString::fromUtf8(answer).split(QChar(0));
        QCOMPARE(told.size(), 3);
        QCOMPARE(told.at(0), expected.join(QLatin1Char('\n'))); // the lines
        QCOMPARE(told.at(1), QString()); // the identity: the slot tells nothing of a device
        QCOMPARE(told.at(2), advice);
    }

    // The port choice keeps what it found of a port, but selecting the port asks again:
    // an administrator may have given this user the node since.
    void renewedWhenAskedAgain()
    {
        if (geteuid() != 0)
            QSKIP("becoming another user needs root");
        QVERIFY(setNode(QStringLiteral("dialout"), 0660));
        SerialPort *port = listed(QStringLiteral("ttyS1"));
        QVERIFY(port);
        const QByteArray node = m_devices->rootDir().toLocal8Bit() + "/dev/ttyS1";
        const QByteArray answer = askAsNobody([&] {
            PortListModel rows(m_ports.get());
            const QModelIndex row = rows.index(rows.rowOf(port));
            const QString before = row.data(PortListModel::AccessProblemRole).toString();
            // Root again for the chmod; access() still asks for nobody.
            if (seteuid(0) < 0 || chmod(node.constData(), 0666) < 0 || seteuid(65534) < 0)
                return QByteArray("(cannot change the node)");
            rows.renew(port);
            return (before + QChar(0) + row.data(PortListModel::AccessProblemRole).toString())
                .toUtf8();
        });
        QCOMPARE(QString::fromUtf8(answer).split(QChar(0)),
                 (QStringList{QStringLiteral("You may not open /dev/ttyS1: add yourself to the "
                                             "group \"dialout\" and log in again."),
                              QString()}));
    }
};

QTEST_GUILESS_MAIN(TestPortDescription)
#include "tst_portdescription.moc"
