/*
 * Checks how the controller builds its device list from a catalogue file, and how it takes, keeps
 * and drops the selected serial port. Each test makes its own controller, either on the build
 * prefix or on a temporary prefix with a catalogue written for it, so no selection carries over.
 * The port manager is shared by the tests and handed to each controller as a plain pointer. Log
 * lines go through a sink into one list, emptied before each test, so a test can tell silence from
 * a report. The ports are plain objects made from a name and a path, and no test expects one to
 * open.
 */
#include "apppaths.h"
#include "dererivcontroller.h"
#include "processprobes.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "systemlog.h"

#include <QDir>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sys/resource.h>

class TestController : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SerialPortManager> m_ports;
    // Filled by the sink that initTestCase() installs; init() empties it, so a count here belongs
    // to the running test alone.
    QStringList m_log;
    LogSink m_previous;

    // A prefix laid out like an installation, holding only the given catalogue.
    static AppPaths prefixWithCatalogue(const QTemporaryDir &dir, const QByteArray &json)
    {
        // QFile creates the file but not its directories, so they have to exist before open().
        QDir(dir.path()).mkpath(QStringLiteral("share/dereriv"));
        QFile file(dir.filePath(QStringLiteral("share/dereriv/devices.json")));
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write catalogue");
        // The local QFile closes on return, which flushes the bytes before a controller can read
        // them.
        file.write(json);
        return AppPaths(dir.path());
    }

private slots:
    void initTestCase()
    {
        // The sink captures this, so cleanupTestCase() must put the previous one back before the
        // test object goes.
        m_previous = setLogSink([this](const QString &line) { m_log << line; });
        m_ports = std::make_unique<SerialPortManager>();
    }
    void cleanupTestCase() { setLogSink(m_previous); }
    void init() { m_log.clear(); }

    void constructsFromShippedCatalogue()
    {
        // getpriority() may return -1 as a real nice value, so only errno, cleared beforehand,
        // tells a failure.
        errno = 0;
        // Baseline for the nice checks below: from 0 the queue must reach 10; from 10 it must
        // reach 19, since 20 is beyond the highest nice value.
        const int started = ::getpriority(PRIO_PROCESS, 0);
        QCOMPARE(errno, 0);
        DerErerivController controller(AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)),
                                       m_ports.get());
        QVERIFY(controller.availableDevices().size() >= 3);
        QCOMPARE(controller.deviceIndex(), 0);
        QCOMPARE(controller.device(), &controller.availableDevices().front());
        QCOMPARE(controller.availableBaudRates(), QList<int>{57600});
        QCOMPARE(controller.serialPort(), nullptr);
        QCOMPARE(controller.serialPortManager(), m_ports.get());
        // Made with the controller, started when first asked for, which no start-up does.
        const QThread *queue = controller.findChild<QThread *>(QStringLiteral("bgQueue"));
        QVERIFY(queue);
        QVERIFY(!queue->isRunning());
        // This call is itself the first request, so the thread had to be looked up with
        // findChild() to see it not yet running.
        QCOMPARE(controller.bgQueue(), queue);
        QVERIFY(controller.bgQueue()->isRunning());
        QVERIFY(controller.bgQueue() != QThread::currentThread());
        // Really below the window's threads: a nice value, which Linux keeps per thread,
        // counted from where the process was started (builders often run at nice 10).
        QTRY_COMPARE(niceOfThreadNamed("bgQueue"), std::min(started + 10, 19));
        QCOMPARE(::getpriority(PRIO_PROCESS, 0), started); // the main thread's own
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join('\n')));
    }

    void selectsFirstOfThreeInFileOrder()
    {
        QTemporaryDir dir;
        DerErerivController controller(
            prefixWithCatalogue(dir,
                                R"({"devices":[{"name":"C","baud":1},{"name":"A"},{"name":"B"}]})"),
            m_ports.get());
        QStringList names;
        for (const Device &d : controller.availableDevices())
            names << d.name();
        // File order, not alphabetical order, which would give A, B, C.
        QCOMPARE(names, (QStringList{"C", "A", "B"}));
        QCOMPARE(controller.device()->name(), QStringLiteral("C"));
        // The entry's "baud" of 1 does not show up among the rates offered.
        QCOMPARE(controller.availableBaudRates(), QList<int>{57600});
    }

    void unusableCatalogueLeavesNoSelection()
    {
        QTemporaryDir dir;
        DerErerivController controller(prefixWithCatalogue(dir, R"({"devices":[]})"),
                                       m_ports.get());
        QVERIFY(controller.availableDevices().empty());
        QCOMPARE(controller.device(), nullptr);
        QCOMPARE(controller.deviceIndex(), -1);
        controller.setDeviceIndex(0); // nothing to select
        QCOMPARE(controller.device(), nullptr);
        // One line covers both the construction and the setDeviceIndex(0) above, not one each.
        QCOMPARE(m_log.size(), 1);
    }

    void setSerialPort()
    {
        DerErerivController controller(AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)),
                                       m_ports.get());
        SerialPort first(QStringLiteral("ttyACM0"), QStringLiteral("/dev/ttyACM0"));
        SerialPort second(QStringLiteral("ttyUSB0"), QStringLiteral("/dev/ttyUSB0"));
        QSignalSpy changed(&controller, &DerErerivController::serialPortChanged);

        controller.setSerialPort(&first);
        QCOMPARE(controller.serialPort(), &first);
        QCOMPARE(first.delegate(), &controller);
        QVERIFY(!first.isOpen()); // selecting never opens

        controller.setSerialPort(&first); // the same object: nothing happens
        QCOMPARE(changed.size(), 1);
        QCOMPARE(first.delegate(), &controller);

        SerialPort samePath(QStringLiteral("ttyACM0"), QStringLiteral("/dev/ttyACM0"));
        controller.setSerialPort(&samePath); // identity, not equal paths
        QCOMPARE(controller.serialPort(), &samePath);
        QCOMPARE(first.delegate(), nullptr);

        controller.setSerialPort(&second);
        QCOMPARE(samePath.delegate(), nullptr);
        QCOMPARE(second.delegate(), &controller);

        controller.setSerialPort(nullptr);
        QCOMPARE(controller.serialPort(), nullptr);
        QCOMPARE(second.delegate(), nullptr);
        // The four changes are first, samePath, second and none; selecting first again added
        // nothing.
        QCOMPARE(changed.size(), 4);

        controller.setSerialPort(nullptr); // none to none
        QCOMPARE(changed.size(), 4);
    }

    // The controller does not rely on the list keeping its ports.
    void selectedPortDestroyed()
    {
        DerErerivController controller(AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)),
                                       m_ports.get());
        QPlainTextEdit console;
        controller.setReceivedDataTextView(&console);
        QSignalSpy changed(&controller, &DerErerivController::serialPortChanged);
        auto port =
            std::make_unique<SerialPort>(QStringLiteral("ttyACM0"), QStringLiteral("/dev/ttyACM0"));
        controller.setSerialPort(port.get());
        // Destroys the port while it is selected: the second change counted below, after the
        // selection itself.
        port.reset();
        QCOMPARE(controller.serialPort(), nullptr);
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed.constLast().constFirst().value<SerialPort *>(), nullptr);
        QVERIFY(!controller.isUploadRunningOnSelectedPort());
        // With no port left, these two calls must simply return.
        controller.openOrClosePort();
        controller.stopUpload();
        controller.setFileChooser([](QWidget *) { return QStringLiteral("/tmp/fw.hex"); });
        // Created only now, so that it counts the messages of the upload action alone.
        QSignalSpy said(&controller, &DerErerivController::messageSaid);
        controller.sendFileButtonAction();
        QCOMPARE(said.size(), 1); // refused, in words of the window's own
        QCOMPARE(console.toPlainText(), QString());
        QVERIFY(!controller.isUploadRunningOnSelectedPort());
    }

    void destructionStopsBeingDelegate()
    {
        // Declared outside the block so that it outlives the controller; a delegate left set would
        // point to a destroyed object.
        SerialPort port(QStringLiteral("ttyACM0"), QStringLiteral("/dev/ttyACM0"));
        {
            DerErerivController controller(AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)),
                                           m_ports.get());
            controller.setSerialPort(&port);
        }
        QCOMPARE(port.delegate(), nullptr);
    }
};

// The console widget in selectedPortDestroyed() needs a QApplication, which this macro creates
// when Qt Widgets is in use.
QTEST_MAIN(TestController)
#include "tst_controller.moc"
