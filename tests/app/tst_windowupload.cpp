// Uploads from the window: the real avrdude and the simulated board, the port list from
// umockdev. A umockdev node and the simulator's pty cannot be one device, so the
// uploads that must reach a board go to SerialPort objects for the simulators' ptys,
// and those about hot-plug go to the mock nodes, where avrdude finds no board.

#include "mockdevices.h"
#include "processprobes.h"

#include "apppaths.h"
#include "appshell.h"
#include "dererivcontroller.h"
#include "intelhexwriter.h"
#include "mainwindow.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "simulatorprocess.h"
#include "systemlog.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QFileDialog>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <pty.h>
#include <unistd.h>

namespace {

constexpr int flashSize = 32 * 1024;
constexpr int uploadTimeoutMs = 60000;
const QString doneLine = QStringLiteral("avrdude done.  Thank you.");

QList<qint64> avrdudeChildren()
{
    return childProcesses(::getpid(), "avrdude");
}

QStringList itemsOf(const QComboBox *box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

} // namespace

class TestWindowUpload : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<MockDevices> m_devices;
    std::unique_ptr<SerialPortManager> m_ports;
    std::unique_ptr<AppShell> m_shell;
    QTemporaryDir m_dir;
    QString m_acm0;
    QString m_usb0;
    LogSink m_previous;

    Ui::MainWindow *ui() const { return m_shell->window()->ui(); }
    DerErerivController *controller() const { return m_shell->controller(); }
    QString console() const { return ui()->receivedDataTextView->toPlainText(); }

    QString writeHex(const QString &name, const QByteArray &data)
    {
        const QString path = m_dir.filePath(name);
        if (!IntelHexWriter::writeFile(path, data))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    void chooseFile(const QString &path)
    {
        controller()->setFileChooser([path](QWidget *) { return path; });
    }

    bool stopShown(bool enabled) const
    {
        return ui()->stopButton->isEnabled() == enabled &&
               ui()->actionStopUpload->isEnabled() == enabled;
    }

    static QByteArray flashWith(const QByteArray &data)
    {
        QByteArray flash(flashSize, char(0xFF));
        return flash.replace(0, data.size(), data);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_previous = setLogSink([](const QString &) {});
        m_devices = std::make_unique<MockDevices>();
        m_acm0 = m_devices->addUsbSerial(QStringLiteral("ttyACM0"), 0);
        m_usb0 = m_devices->addUsbSerial(QStringLiteral("ttyUSB0"), 1);
        m_ports = std::make_unique<SerialPortManager>();
        m_shell = std::make_unique<AppShell>(AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)),
                                             m_ports.get());
        m_shell->window()->show();
        QApplication::setActiveWindow(m_shell->window());
        QVERIFY(QTest::qWaitForWindowActive(m_shell->window()));
        QVERIFY(controller()->device());
        QCOMPARE(controller()->device()->device_type(), QStringLiteral("atmega328p"));
    }
    void cleanupTestCase()
    {
        m_shell.reset();
        setLogSink(m_previous);
    }
    void cleanup()
    {
        controller()->setFileChooser(nullptr); // the app's own dialog again
        controller()->setSerialPort(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren(), QList<qint64>{}, 10000);
    }

    void controls()
    {
        QCOMPARE(ui()->stopButton->text(), QStringLiteral("S&top Upload"));
        QVERIFY(ui()->stopButton->accessibleName().isEmpty());
        QCOMPARE(ui()->stopButton->accessibleDescription(), QStringLiteral("Stop upload"));
        QCOMPARE(ui()->actionStopUpload->text(), QStringLiteral("S&top Upload"));
        QCOMPARE(ui()->actionStopUpload->shortcut(), QKeySequence(Qt::Key_Escape));
        // In the File menu, between starting an upload and quitting.
        const QList<QAction *> file = ui()->fileMenu->actions();
        QCOMPARE(file.indexOf(ui()->actionStopUpload), file.indexOf(ui()->actionUploadHexFile) + 1);
        QVERIFY(stopShown(false));
    }

    void secondPressIsRefusedAndStopEndsTheUpload()
    {
        SimulatorProcess board;
        QVERIFY2(board.start(), qPrintable(board.errorString()));
        SerialPort port(QStringLiteral("simulated board"), board.ptyPath());
        const auto unselect = qScopeGuard([this] { controller()->setSerialPort(nullptr); });
        controller()->setSerialPort(&port);
        int chooserCalls = 0;
        const QString big =
            writeHex(QStringLiteral("big.hex"), IntelHexWriter::randomFirmware(30 * 1024));
        controller()->setFileChooser([&](QWidget *) {
            ++chooserCalls;
            return big;
        });

        ui()->uploadButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren().size(), 1, 10000);
        const QList<qint64> first = avrdudeChildren();
        QVERIFY(stopShown(true));

        const QString refused = QStringLiteral("An upload to simulated board is already running.");
        ui()->uploadButton->click();
        QCOMPARE(chooserCalls, 1); // refused before the dialog
        QCOMPARE(console().count(refused), 1);
        QTest::qWait(200);
        QCOMPARE(avrdudeChildren(), first);

        ui()->stopButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren(), QList<qint64>{}, 3000);
        QTRY_VERIFY(stopShown(false)); // once its last output is shown
        QCOMPARE(console().count(doneLine), 0);

        // At once the port takes the next upload, and this one completes.
        const QByteArray data = IntelHexWriter::randomFirmware(7777);
        chooseFile(writeHex(QStringLiteral("small.hex"), data));
        const int doneBefore = console().count(doneLine);
        ui()->uploadButton->click();
        QCOMPARE(console().count(refused), 1);
        QTRY_COMPARE_WITH_TIMEOUT(console().count(doneLine), doneBefore + 1, uploadTimeoutMs);
        QVERIFY2(console().contains(QStringLiteral("%1 bytes of flash verified").arg(data.size())),
                 qPrintable(console()));
        QTRY_VERIFY(stopShown(false));
        const QByteArray flash = board.stop();
        QVERIFY2(!flash.isNull(), qPrintable(board.errorString()));
        QVERIFY(flash.left(data.size()) == data);
    }

    void uploadsToTwoPortsRunSideBySide()
    {
        SimulatorProcess boardA, boardB;
        QVERIFY2(boardA.start(), qPrintable(boardA.errorString()));
        QVERIFY2(boardB.start(), qPrintable(boardB.errorString()));
        SerialPort portA(QStringLiteral("board A"), boardA.ptyPath());
        SerialPort portB(QStringLiteral("board B"), boardB.ptyPath());
        const auto unselect = qScopeGuard([this] { controller()->setSerialPort(nullptr); });
        const QByteArray dataA = IntelHexWriter::randomFirmware(30 * 1024),
                         dataB = IntelHexWriter::randomFirmware(20 * 1024);
        const int doneBefore = console().count(doneLine);

        controller()->setSerialPort(&portA);
        chooseFile(writeHex(QStringLiteral("a.hex"), dataA));
        ui()->uploadButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren().size(), 1, 10000);
        const qint64 childA = avrdudeChildren().constFirst();

        controller()->setSerialPort(&portB);
        QVERIFY(stopShown(false)); // nothing runs on B yet
        chooseFile(writeHex(QStringLiteral("b.hex"), dataB));
        ui()->uploadButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren().size(), 2, 10000);
        QVERIFY(avrdudeChildren().contains(childA));
        QVERIFY(stopShown(true));

        // Escape stops the selected port's upload only.
        controller()->setSerialPort(&portA);
        QVERIFY(stopShown(true));
        QTest::keyClick(m_shell->window(), Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!avrdudeChildren().contains(childA), 3000);
        QTRY_VERIFY(stopShown(false));
        QCOMPARE(avrdudeChildren().size(), 1);

        QTRY_COMPARE_WITH_TIMEOUT(console().count(doneLine), doneBefore + 1, uploadTimeoutMs);
        QVERIFY2(console().contains(QStringLiteral("%1 bytes of flash verified").arg(dataB.size())),
                 qPrintable(console()));
        const QByteArray flashB = boardB.stop();
        QVERIFY2(!flashB.isNull(), qPrintable(boardB.errorString()));
        QVERIFY(flashB == flashWith(dataB));
    }

    // A departed board's avrdude is stopped: on the hung-up line it could wait for
    // minutes and hold the port's name against the next upload once the board is back.
    void departureStopsThatPortsUpload()
    {
        int master = -1, slave = -1;
        char slaveName[64] = {};
        QCOMPARE(::openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
        ::close(slave);
        const auto closeMaster = qScopeGuard([master] { ::close(master); });
        SerialPort silent(QStringLiteral("silent board"), QString::fromLocal8Bit(slaveName));
        SerialPort other(QStringLiteral("other board"), QStringLiteral("/dev/null"));
        chooseFile(writeHex(QStringLiteral("departure.hex"), IntelHexWriter::randomFirmware(1024)));
        controller()->setSerialPort(&silent);
        ui()->uploadButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren().size(), 1, 10000);

        // As the port list reports a departure: the removed event, then the event.
        controller()->serialPortsWereDisconnected({&other});
        QTest::qWait(200);
        QCOMPARE(avrdudeChildren().size(), 1); // another port's departure leaves it be
        controller()->serialPortWasRemovedFromSystem(&silent);
        controller()->serialPortsWereDisconnected({&silent});
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren(), QList<qint64>{}, 3000);
    }

    // While the app's own file dialog runs, hot-plug waits; once it closes, it is handled.
    void fileDialogDefersHotPlug()
    {
        QCOMPARE(itemsOf(ui()->portComboBox), (QStringList{"ttyACM0", "ttyUSB0"}));
        controller()->setSerialPort(m_ports->availablePorts().at(0));
        QString usb3;
        QStringList itemsWhileOpen;
        bool dialogSeen = false;
        QTimer whileOpen; // on the stack: it cannot fire after this function has returned
        whileOpen.setSingleShot(true);
        connect(&whileOpen, &QTimer::timeout, this, [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            dialogSeen = dialog && dialog->isVisible();
            usb3 = m_devices->addUsbSerial(QStringLiteral("ttyUSB3"), 3);
            m_devices->announce(usb3, "add");
            m_devices->unplug(m_usb0);
            QTest::qWait(500); // the monitor has long had both events
            itemsWhileOpen = itemsOf(ui()->portComboBox);
            if (dialog)
                dialog->reject();
        });
        whileOpen.start(0);
        ui()->uploadButton->click();
        QVERIFY(dialogSeen);
        QCOMPARE(itemsWhileOpen, (QStringList{"ttyACM0", "ttyUSB0"}));
        // umockdev cannot make a node of the same name twice: the lists go on as they are.
        QTRY_COMPARE(itemsOf(ui()->portComboBox), (QStringList{"ttyACM0", "ttyUSB3"}));
        QCOMPARE(ui()->portComboBox->currentText(), QStringLiteral("ttyACM0"));
        QCOMPARE(avrdudeChildren(), QList<qint64>{}); // cancelled
    }

    // The board goes away in the middle of an upload: the window goes on, the selection
    // clears, and once the board is back an upload to it starts as any other. It comes
    // back under another name, as boards often do (and umockdev cannot reuse a name).
    void unplugDuringAnUpload()
    {
        const QString hex =
            writeHex(QStringLiteral("unplug.hex"), IntelHexWriter::randomFirmware(1024));
        chooseFile(hex);
        SerialPort *acm0 = m_ports->availablePorts().at(0);
        QCOMPARE(acm0->name(), QStringLiteral("ttyACM0"));
        controller()->setSerialPort(acm0);
        ui()->uploadButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren().size(), 1, 10000);
        const qint64 first = avrdudeChildren().constFirst();
        QVERIFY(stopShown(true));

        const QStringList others = itemsOf(ui()->portComboBox).mid(1);
        m_devices->unplug(m_acm0);
        QTRY_COMPARE(controller()->serialPort(), nullptr);
        QCOMPARE(ui()->portComboBox->currentIndex(), -1);
        QCOMPARE(itemsOf(ui()->portComboBox), others);
        QVERIFY(stopShown(false));
        // Its avrdude has nothing left to write to.
        QTRY_VERIFY_WITH_TIMEOUT(!avrdudeChildren().contains(first), 3000);

        m_acm0 = m_devices->addUsbSerial(QStringLiteral("ttyACM1"), 4);
        m_devices->announce(m_acm0, "add");
        QTRY_COMPARE(itemsOf(ui()->portComboBox), others + QStringList{"ttyACM1"});
        const int back = int(others.size());
        ui()->portComboBox->setCurrentIndex(back);
        emit ui()->portComboBox->activated(back);
        QCOMPARE(controller()->serialPort()->name(), QStringLiteral("ttyACM1"));
        const QString usingPort = QStringLiteral("Using Port                    : /dev/ttyACM1");
        const int before = console().count(usingPort);
        ui()->uploadButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren().size(), 1, 10000);
        QVERIFY(avrdudeChildren().constFirst() != first);
        QVERIFY(stopShown(true));
        QTRY_COMPARE_WITH_TIMEOUT(console().count(usingPort), before + 1, 10000);
        ui()->stopButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren(), QList<qint64>{}, 3000);
    }
};

QTEST_MAIN(TestWindowUpload)
#include "tst_windowupload.moc"
