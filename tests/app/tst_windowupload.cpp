// Uploads from the window: the real avrdude and the simulated board, the port list from
// umockdev. A umockdev node and the simulator's pty cannot be one device, so the
// uploads that must reach a board go to SerialPort objects for the simulators' ptys,
// and those about hot-plug go to the mock nodes, where avrdude finds no board.

#include "processprobes.h"
#include "windowfixture.h"

#include "intelhexwriter.h"
#include "lockholderprocess.h"
#include "ptypair.h"
#include "simulatorprocess.h"
#include "uploadlock.h"
#include "uploadrunner.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <memory>
#include <optional>
#include <pty.h>
#include <unistd.h>

namespace {

// Drives uploads through the window's buttons, menus and keys, and checks the outcome from several
// sides: the avrdude child processes, the console, the message and upload labels, the log, and the
// flash read back from the simulated board. One window, one port manager and one console serve all
// tests, so each test compares with counts or texts it took at its start. The tests depend on
// their order, as some change the list of ports and the last one quits the application. After each
// test, cleanup() deselects the port and waits until no avrdude is left.
constexpr int flashSize = 32 * 1024;
// The longest wait for a whole upload; the waiting ends as soon as the condition holds.
constexpr int uploadTimeoutMs = 60000;
// Compared exactly, with both spaces after the full stop. The console keeps the output of earlier
// tests, so tests count this line before and after instead of just looking for it.
const QString doneLine = QStringLiteral("avrdude done.  Thank you.");

// Process ids of this test's own children, so an avrdude started elsewhere on the machine does not
// count. Comparing whole lists shows more than their sizes would: equal ids mean that the same
// process is still running and was not replaced.
QList<qint64> avrdudeChildren()
{
    return childProcesses(::getpid(), "avrdude");
}

QStringList itemsOf(const QComboBox *box)
{
    return WindowFixture::itemsOf(box);
}

} // namespace

class TestWindowUpload : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<WindowFixture> m_app;
    QTemporaryDir m_dir;

    MainWindow *window() const { return m_app->window(); }
    Ui::MainWindow *ui() const { return m_app->ui(); }
    DerErerivController *controller() const { return m_app->controller(); }
    QString console() const { return ui()->receivedDataTextView->toPlainText(); }
    QString message() const { return window()->messageLabel()->text(); }
    QString uploads() const { return window()->uploadsLabel()->text(); }

    // Everything avrdude wrote, as the runner handed it over, with the console's line
    // breaks: what the console holds, if it holds nothing else.
    struct AvrdudeOutput
    {
        // Kept raw and in one piece. A "\r\n" split between two chunks is thereby whole again
        // before asShown() converts it.
        QString text;
        QMetaObject::Connection connection;
        // Has to be created before the upload starts, or the first output is missed. The port
        // number in the signal is ignored, so the text of all uploads is gathered. The connection
        // holds this object's address, so the object has to stay where it was made.
        explicit AvrdudeOutput(const UploadRunner *runner)
        {
            connection = connect(runner, &UploadRunner::textRead,
                                 [this](int, const QString &chunk) { text += chunk; });
        }
        // The connection has no receiver whose end would cut it, so it is cut here; otherwise
        // later output would be appended to a string that is gone.
        ~AvrdudeOutput() { disconnect(connection); }
        // Pairs are replaced before single carriage returns: "a\r\nb\rc" becomes "a\nb\nc". The
        // other way round, each "\r\n" would turn into two line breaks.
        QString asShown() const
        {
            QString shown = text;
            shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
            return shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        }
    };
    // Found as a child of the controller, so that a test can listen to the output before it
    // reaches the console.
    const UploadRunner *runner() const { return controller()->findChild<UploadRunner *>(); }

    // An open popup would keep the keyboard to itself, so its end is awaited before the window is
    // activated. A failed check leaves only this helper: the calling test goes on, though it
    // counts as failed.
    void activateWindow()
    {
        QTRY_VERIFY(!QApplication::activePopupWidget());
        window()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window()));
        QTRY_COMPARE(QApplication::activeWindow(), window());
    }

    // Returns the path of the written file. QVERIFY cannot be used in a function that returns a
    // value, so a failed write ends the whole run through qFatal().
    QString writeHex(const QString &name, const QByteArray &data)
    {
        const QString path = m_dir.filePath(name);
        if (!IntelHexWriter::writeFile(path, data))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // Answers the file dialog's question without opening it. The path is captured by value, as the
    // chooser is called long after this function has returned, and it stays in force until it is
    // replaced or cleanup() resets it.
    void chooseFile(const QString &path)
    {
        controller()->setFileChooser([path](QWidget *) { return path; });
    }

    // Button and menu action have to agree. If one is enabled and the other is not, the result is
    // false for either argument, so stopShown(false) is not the opposite of stopShown(true).
    bool stopShown(bool enabled) const
    {
        return ui()->stopButton->isEnabled() == enabled &&
               ui()->actionStopUpload->isEnabled() == enabled;
    }

    // The flash expected after one upload to a fresh board: the data from address 0, and 0xFF, the
    // value of erased flash, in the rest. For 20 KiB of data that is 20480 bytes followed by 12288
    // of 0xFF, 32768 in all. The data must not be longer than the flash, or the result grows with
    // it.
    static QByteArray flashWith(const QByteArray &data)
    {
        QByteArray flash(flashSize, char(0xFF));
        return flash.replace(0, data.size(), data);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_app = std::make_unique<WindowFixture>(QStringList{"ttyACM0", "ttyUSB0"});
        QVERIFY(m_app->show(true));
        QVERIFY(controller()->device());
        QCOMPARE(controller()->device()->device_type(), QStringLiteral("atmega328p"));
    }
    void cleanupTestCase() { m_app.reset(); }
    void cleanup()
    {
        controller()->setFileChooser(nullptr); // the app's own dialog again
        controller()->setSerialPort(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren(), QList<qint64>{}, 10000);
        QTRY_COMPARE(controller()->runningUploadPorts(), QStringList{}); // and their output shown
    }

    void controls()
    {
        QCOMPARE(ui()->stopButton->text(), QStringLiteral("S&top Upload"));
        // With no name of its own, the button is announced by its text; the description adds which
        // upload it stops.
        QVERIFY(ui()->stopButton->accessibleName().isEmpty());
        QCOMPARE(ui()->stopButton->accessibleDescription(), QStringLiteral("Stop upload"));
        QCOMPARE(ui()->actionStopUpload->text(), QStringLiteral("S&top Upload"));
        QCOMPARE(ui()->actionStopUpload->shortcut(), QKeySequence(Qt::Key_Escape));
        // In the File menu, between starting an upload and quitting.
        const QList<QAction *> file = ui()->fileMenu->actions();
        // Neighbouring positions are required, so an item or a separator put between these actions
        // breaks the test.
        QCOMPARE(file.indexOf(ui()->actionStopUpload), file.indexOf(ui()->actionUploadHexFile) + 1);
        QCOMPARE(file.indexOf(ui()->actionStopAllUploads), file.indexOf(ui()->actionStopUpload) + 1);
        // No port is selected and nothing is running, so neither way to stop has anything to act
        // on.
        QVERIFY(stopShown(false));
        QVERIFY(!ui()->actionStopAllUploads->isEnabled());
        QCOMPARE(uploads(), QString());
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

        const QString before = console();
        const AvrdudeOutput output(runner());
        ui()->uploadButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren().size(), 1, 10000);
        const QList<qint64> first = avrdudeChildren();
        QVERIFY(stopShown(true));
        QCOMPARE(uploads(), QStringLiteral("Uploading to simulated board"));
        QCOMPARE(ui()->actionStopUpload->text(), QStringLiteral("S&top Upload to simulated board"));
        QCOMPARE(ui()->stopButton->accessibleDescription(),
                 QStringLiteral("Stop the upload to simulated board"));

        // Once avrdude is under way, so that the refusal would land inside its output.
        QTRY_VERIFY_WITH_TIMEOUT(!output.text.isEmpty(), 10000);
        const QString refused = QStringLiteral("An upload to simulated board is already running.");
        m_app->log().clear();
        ui()->uploadButton->click();
        QCOMPARE(chooserCalls, 1); // refused before the dialog
        QCOMPARE(message(), refused);
        QCOMPARE(m_app->log(), QStringList{refused});
        QTest::qWait(200);
        QCOMPARE(avrdudeChildren(), first);

        ui()->stopButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren(), QList<qint64>{}, 3000);
        QTRY_VERIFY(stopShown(false)); // once its last output is shown
        QCOMPARE(message(), QStringLiteral("Upload to simulated board stopped."));
        QVERIFY(m_app->log().contains(message()));
        QCOMPARE(uploads(), QString());
        QCOMPARE(console().count(doneLine), 0);
        // Byte for byte avrdude's, with nothing of the window's own between.
        QCOMPARE(console(), before + output.asShown());

        // At once the port takes the next upload, and this one completes. The stopped
        // upload's lock goes with a close on a thread of its own, the board counting as
        // this window's until then: under load that is more than the test's next step.
        QTRY_COMPARE(UploadLock::look(board.ptyPath(), nullptr, [] { return false; }),
                     UploadLock::Look::Free);
        const QByteArray data = IntelHexWriter::randomFirmware(7777);
        chooseFile(writeHex(QStringLiteral("small.hex"), data));
        const int doneBefore = console().count(doneLine);
        ui()->uploadButton->click();
        QCOMPARE(message(), QString()); // the last attempt's words are gone
        QTRY_COMPARE_WITH_TIMEOUT(console().count(doneLine), doneBefore + 1, uploadTimeoutMs);
        QVERIFY2(console().contains(QStringLiteral("%1 bytes of flash verified").arg(data.size())),
                 qPrintable(console()));
        QTRY_VERIFY(stopShown(false));
        QCOMPARE(message(), QString()); // an upload's own end is told by avrdude alone
        QCOMPARE(uploads(), QString());
        QCOMPARE(console(), before + output.asShown());
        const QByteArray flash = board.stop();
        QVERIFY2(!flash.isNull(), qPrintable(board.errorString()));
        QVERIFY(flash.left(data.size()) == data);
    }

    // Focusing or pointing at Upload looks at the board's lock, so that the press refuses a
    // held board before the dialog and waits for no look at a free one.
    void boardHeldWhenUploadIsNearedIsRefusedBeforeTheDialog_data()
    {
        QTest::addColumn<bool>("byPointer");
        QTest::newRow("Upload focused") << false;
        QTest::newRow("Upload pointed at") << true;
    }
    void boardHeldWhenUploadIsNearedIsRefusedBeforeTheDialog()
    {
        QFETCH(bool, byPointer);
        activateWindow();
        QTest::mouseMove(ui()->receivedDataTextView);
        ui()->receivedDataTextView->setFocus(Qt::OtherFocusReason);
        const PtyPair board;
        SerialPort port(QStringLiteral("held board"), board.slavePath);
        const auto unselect = qScopeGuard([this] { controller()->setSerialPort(nullptr); });
        controller()->setSerialPort(&port);
        QTRY_VERIFY(!controller()->isLookingAhead()); // found free as it was selected
        int chooserCalls = 0;
        controller()->setFileChooser([&](QWidget *) {
            ++chooserCalls;
            return QString();
        });
        std::optional<LockHolder> elsewhere(
            std::in_place, QStringList{QStringLiteral("--name"), QStringLiteral("dereriv"), board.slavePath});
        QCOMPARE(elsewhere->said, QByteArray("Held"));

        if (byPointer)
            QTest::mouseMove(ui()->uploadButton);
        else
            ui()->uploadButton->setFocus(Qt::TabFocusReason);
        QVERIFY(controller()->isLookingAhead());
        QTRY_VERIFY(!controller()->isLookingAhead());
        ui()->uploadButton->click();
        QCOMPARE(chooserCalls, 0);
        QCOMPARE(message(), QStringLiteral("An upload to held board is already running in another "
                                           "Dereriv window, or the port is open there "
                                           "(process %1).")
                                .arg(elsewhere->pid()));

        // Let go meanwhile: the next press looks again, and goes on to the dialog.
        elsewhere.reset();
        ui()->uploadButton->click();
        QCOMPARE(chooserCalls, 1);
        QCOMPARE(message(), QString());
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
        QCOMPARE(uploads(), QStringLiteral("Uploading to board A, board B"));
        QCOMPARE(ui()->actionStopUpload->text(), QStringLiteral("S&top Upload to board B"));

        // Escape stops the selected port's upload only.
        controller()->setSerialPort(&portA);
        QVERIFY(stopShown(true));
        QCOMPARE(ui()->actionStopUpload->text(), QStringLiteral("S&top Upload to board A"));
        QTest::keyClick(m_app->window(), Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!avrdudeChildren().contains(childA), 3000);
        QTRY_VERIFY(stopShown(false));
        QCOMPARE(avrdudeChildren().size(), 1);
        QTRY_COMPARE(uploads(), QStringLiteral("Uploading to board B"));
        QCOMPARE(message(), QStringLiteral("Upload to board A stopped."));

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
        QTRY_COMPARE(message(), QStringLiteral("Upload to silent board stopped: the port was removed."));
        QVERIFY(m_app->log().contains(message()));
        QCOMPARE(uploads(), QString());
    }

    // Whatever is selected, every running upload can be stopped from the menu.
    void stopAllUploadsFromTheMenu()
    {
        SimulatorProcess boardA, boardB;
        QVERIFY2(boardA.start(), qPrintable(boardA.errorString()));
        QVERIFY2(boardB.start(), qPrintable(boardB.errorString()));
        SerialPort portA(QStringLiteral("board A"), boardA.ptyPath());
        SerialPort portB(QStringLiteral("board B"), boardB.ptyPath());
        const QString hex =
            writeHex(QStringLiteral("all.hex"), IntelHexWriter::randomFirmware(30 * 1024));
        chooseFile(hex);
        // The second upload is started without waiting for the first. Each port counts for itself,
        // so it is not refused.
        for (SerialPort *port : {&portA, &portB}) {
            controller()->setSerialPort(port);
            ui()->uploadButton->click();
        }
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren().size(), 2, 10000);
        // With no port selected, the plain Stop is disabled while "stop all" stays enabled, which
        // is the case this test is about.
        controller()->setSerialPort(nullptr);
        QVERIFY(stopShown(false));
        QVERIFY(ui()->actionStopAllUploads->isEnabled());

        activateWindow();
        QTest::keyClick(window(), Qt::Key_F, Qt::AltModifier);
        QTRY_VERIFY(ui()->fileMenu->isVisible());
        QTest::keyClick(static_cast<QWidget *>(nullptr), Qt::Key_A); // as a user would: to the open menu
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren(), QList<qint64>{}, 3000);
        QTRY_COMPARE(uploads(), QString());
        QVERIFY(!ui()->actionStopAllUploads->isEnabled());
        // The label holds one message, that of the upload that ended last. Which of the two that
        // is depends on the processes, so either is accepted.
        QVERIFY(QStringList({QStringLiteral("Upload to board A stopped."),
                             QStringLiteral("Upload to board B stopped.")})
                    .contains(message()));
    }

    // A key or a click meant for something else never reaches Stop: the upload goes on
    // to its end.
    void strayKeysAndClicksLeaveTheUploadRunning_data()
    {
        // Names what is opened over the running upload. In each row but "click", Escape is then
        // pressed; "click" presses the mouse on the Stop button while the port list is open.
        QTest::addColumn<QString>("what");
        QTest::newRow("Escape closes the profile list") << "profile list";
        QTest::newRow("Escape closes the port list") << "port list";
        QTest::newRow("Escape closes the File menu") << "File menu";
        QTest::newRow("Escape closes the Port menu") << "Port menu";
        QTest::newRow("Escape hides a tooltip") << "tooltip";
        QTest::newRow("Escape closes the About box") << "About box";
        QTest::newRow("a click on Stop closes the port list") << "click";
    }

    // Each row has three steps: start an upload, open something that should take the key or click,
    // and send it. The thing opened must close, while avrdude keeps its process id and completes
    // the upload.
    void strayKeysAndClicksLeaveTheUploadRunning()
    {
        QFETCH(QString, what);
        SimulatorProcess board;
        QVERIFY2(board.start(), qPrintable(board.errorString()));
        SerialPort port(QStringLiteral("simulated board"), board.ptyPath());
        const auto unselect = qScopeGuard([this] { controller()->setSerialPort(nullptr); });
        controller()->setSerialPort(&port);
        const QByteArray data = IntelHexWriter::randomFirmware(30 * 1024);
        chooseFile(writeHex(QStringLiteral("stray.hex"), data));
        activateWindow();
        const int doneBefore = console().count(doneLine);
        ui()->uploadButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren().size(), 1, 10000);
        const QList<qint64> child = avrdudeChildren();
        // Stop has to be enabled at this point, or a stray key could do no harm and the test would
        // prove nothing.
        QVERIFY(stopShown(true));

        if (what == QLatin1String("profile list") || what == QLatin1String("port list") ||
            what == QLatin1String("click")) {
            // The "click" row opens the port list as well, so the two rows differ only in how the
            // list is closed.
            QComboBox *choice =
                what == QLatin1String("profile list") ? ui()->deviceComboBox : ui()->portComboBox;
            choice->setFocus();
            choice->showPopup();
            QTRY_VERIFY(QApplication::activePopupWidget());
        } else if (what == QLatin1String("File menu") || what == QLatin1String("Port menu")) {
            QMenu *menu = what == QLatin1String("File menu") ? ui()->fileMenu : ui()->portMenu;
            activateWindow();
            QTest::keyClick(window(), menu == ui()->fileMenu ? Qt::Key_F : Qt::Key_P,
                            Qt::AltModifier);
            QTRY_VERIFY(menu->isVisible());
            QCOMPARE(QApplication::activePopupWidget(), menu);
        } else if (what == QLatin1String("tooltip")) {
            ui()->portComboBox->setFocus();
            QToolTip::showText(ui()->portComboBox->mapToGlobal(QPoint(4, 4)),
                               QStringLiteral("USB 2341:0043"), ui()->portComboBox);
            QTRY_VERIFY(QToolTip::isVisible());
        } else if (what == QLatin1String("About box")) {
            ui()->actionAbout->trigger();
            QTRY_VERIFY(qobject_cast<QMessageBox *>(QApplication::activeModalWidget()));
            // Visible is not enough: the key goes to the active window, so the box has to be that
            // first.
            QTRY_VERIFY(QApplication::activeModalWidget()->isActiveWindow());
        }

        if (what == QLatin1String("click")) {
            // In the window's coordinates, because the click is sent to the native window and Qt
            // finds its target, as with a real mouse. Sent straight to the button, it would pass
            // by the open list and always reach Stop.
            const QPoint onStop = ui()->stopButton->mapTo(window(), ui()->stopButton->rect().center());
            // A hand's click: the release comes after the press has been dealt with.
            QTest::mousePress(window()->windowHandle(), Qt::LeftButton, {}, onStop);
            QTest::qWait(100);
            QTest::mouseRelease(window()->windowHandle(), Qt::LeftButton, {}, onStop);
        } else {
            QTest::keyClick(static_cast<QWidget *>(nullptr), Qt::Key_Escape); // to whatever has the keyboard
        }
        // All three are checked in every row; for those that were not opened the condition holds
        // at once.
        QTRY_VERIFY(!QApplication::activePopupWidget());
        QTRY_VERIFY(!QApplication::activeModalWidget());
        QTRY_VERIFY(!QToolTip::isVisible());
        QTest::qWait(300); // time enough for a stop to show
        QCOMPARE(avrdudeChildren(), child);

        QTRY_COMPARE_WITH_TIMEOUT(console().count(doneLine), doneBefore + 1, uploadTimeoutMs);
        QVERIFY2(console().contains(QStringLiteral("%1 bytes of flash verified").arg(data.size())),
                 qPrintable(console().right(2000)));
        QTRY_VERIFY(stopShown(false));
        const QByteArray flash = board.stop();
        QVERIFY2(!flash.isNull(), qPrintable(board.errorString()));
        // Right to the last byte: the data followed by 2 KiB of 0xFF, so the upload was neither
        // cut short nor started anew.
        QVERIFY(flash == flashWith(data));
    }

    // While the app's own file dialog runs, hot-plug waits; once it closes, it is handled.
    void fileDialogDefersHotPlug()
    {
        QCOMPARE(itemsOf(ui()->portComboBox), (QStringList{"ttyACM0", "ttyUSB0"}));
        controller()->setSerialPort(m_app->ports()->availablePorts().at(0));
        QString usb3;
        QStringList itemsWhileOpen;
        bool dialogSeen = false;
        QTimer whileOpen; // on the stack: it cannot fire after this function has returned
        connect(&whileOpen, &QTimer::timeout, this, [&] {
            // The look at the board's lock comes first, while the window goes on.
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            whileOpen.stop();
            dialogSeen = dialog->isVisible();
            usb3 = m_app->devices()->addUsbSerial(QStringLiteral("ttyUSB3"), 3);
            m_app->devices()->announce(usb3, "add");
            m_app->devices()->unplug(m_app->syspath(1));
            QTest::qWait(500); // the monitor has long had both events
            itemsWhileOpen = itemsOf(ui()->portComboBox);
            dialog->reject();
        });
        whileOpen.start(10);
        ui()->uploadButton->click();
        QVERIFY(dialogSeen);
        QCOMPARE(itemsWhileOpen, (QStringList{"ttyACM0", "ttyUSB0"}));
        // umockdev cannot make a node of the same name twice: the lists go on as they are.
        QTRY_COMPARE(itemsOf(ui()->portComboBox), (QStringList{"ttyACM0", "ttyUSB3"}));
        QCOMPARE(ui()->portComboBox->currentText(), QStringLiteral("ttyACM0"));
        QCOMPARE(avrdudeChildren(), QList<qint64>{}); // cancelled
    }

    // The board is unplugged and plugged in again (or another takes its name) while the
    // file is chosen: what waited is handled once the dialog has closed, and no avrdude
    // starts on what is now on that node, not even for a moment.
    void boardSwappedDuringTheDialogIsNotWritten()
    {
        const QString syspath = m_app->devices()->addUsbSerial(QStringLiteral("ttyACM9"), 19);
        m_app->devices()->announce(syspath, "add");
        QTRY_VERIFY(m_app->listed(QStringLiteral("ttyACM9")));
        controller()->setSerialPort(m_app->listed(QStringLiteral("ttyACM9")));
        const QString hex =
            writeHex(QStringLiteral("swap.hex"), IntelHexWriter::randomFirmware(512));
        bool heldBack = false;
        controller()->setFileChooser([&](QWidget *parent) {
            // A modal dialog of its own, as the file dialog is.
            QDialog dialog(parent);
            QTimer::singleShot(0, &dialog, [&] {
                m_app->devices()->announce(syspath, "remove");
                m_app->devices()->announce(syspath, "add");
                QTest::qWait(500); // the monitor has long had both events
                heldBack = controller()->serialPort() != nullptr;
                dialog.accept();
            });
            dialog.exec();
            return hex;
        });
        const auto unplug = qScopeGuard([&] { m_app->devices()->unplug(syspath); });
        ui()->uploadButton->click();
        QVERIFY(heldBack); // nothing changed while the dialog ran
        QCOMPARE(message(), QStringLiteral("The board on ttyACM9 was unplugged or replaced while "
                                           "the file was chosen; check the port and press Upload "
                                           "again."));
        QVERIFY(m_app->log().contains(message()));
        QCOMPARE(controller()->serialPort(), nullptr);
        QVERIFY(m_app->listed(QStringLiteral("ttyACM9"))); // back in the list, to choose again
        QTest::qWait(300); // time enough for a child to show up, had one been started
        QCOMPARE(avrdudeChildren(), QList<qint64>{});
        QCOMPARE(uploads(), QString());
    }

    // Only the file dialog holds hot-plug back. With the About box or the quit question
    // open, an unplug stops its upload at once, as any unplug does; the question then
    // asks only about the uploads still running, and goes when none is left.
    void unplugWithABoxOpenStopsAtOnce()
    {
        QStringList syspaths;
        QList<SerialPort *> ports;
        for (int n = 0; n < 3; ++n) {
            const QString name = QStringLiteral("ttyUSB%1").arg(20 + n);
            syspaths << m_app->devices()->addUsbSerial(name, 20 + n);
            m_app->devices()->announce(syspaths.constLast(), "add");
            QTRY_VERIFY(m_app->listed(name));
            ports << m_app->listed(name);
        }
        const auto unplugAll = qScopeGuard([&] {
            for (const QString &syspath : std::as_const(syspaths)) // those still plugged
                m_app->devices()->unplug(syspath);
        });
        chooseFile(writeHex(QStringLiteral("boxes.hex"), IntelHexWriter::randomFirmware(1024)));
        for (SerialPort *port : std::as_const(ports)) {
            controller()->setSerialPort(port);
            ui()->uploadButton->click();
        }
        controller()->setSerialPort(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren().size(), 3, 10000);
        QCOMPARE(controller()->runningUploadPorts(),
                 (QStringList{"ttyUSB20", "ttyUSB21", "ttyUSB22"}));

        activateWindow();
        ui()->actionAbout->trigger();
        QTRY_VERIFY(QApplication::activeModalWidget());
        QPointer<QWidget> about = QApplication::activeModalWidget();
        m_app->devices()->unplug(syspaths.takeLast());
        QTRY_COMPARE_WITH_TIMEOUT(controller()->runningUploadPorts(),
                                  (QStringList{"ttyUSB20", "ttyUSB21"}), 3000);
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren().size(), 2, 3000);
        QVERIFY(!m_app->listed(QStringLiteral("ttyUSB22")));
        QVERIFY(about);
        about->close();
        QTRY_VERIFY(!QApplication::activeModalWidget());

        activateWindow();
        QTest::keyClick(window(), Qt::Key_Q, Qt::ControlModifier);
        QTRY_VERIFY(qobject_cast<QMessageBox *>(QApplication::activeModalWidget()));
        QPointer<QMessageBox> box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QCOMPARE(box->text(), QStringLiteral("Uploads to ttyUSB20, ttyUSB21 are still running."));
        m_app->devices()->unplug(syspaths.takeLast());
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren().size(), 1, 3000);
        QTRY_COMPARE(box->text(), QStringLiteral("An upload to ttyUSB20 is still running."));
        QCOMPARE(box->informativeText(),
                 QStringLiteral("Quitting stops it and may leave the board half-written."));
        m_app->devices()->unplug(syspaths.takeLast());
        QTRY_VERIFY_WITH_TIMEOUT(!box, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren(), QList<qint64>{}, 3000);
        QVERIFY(window()->isVisible()); // quitting was never confirmed
    }

    // The board goes away in the middle of an upload: the window goes on, the selection
    // clears, and once the board is back an upload to it starts as any other. It comes
    // back under another name, as boards often do (and umockdev cannot reuse a name).
    void unplugDuringAnUpload()
    {
        const QString hex =
            writeHex(QStringLiteral("unplug.hex"), IntelHexWriter::randomFirmware(1024));
        chooseFile(hex);
        SerialPort *acm0 = m_app->ports()->availablePorts().at(0);
        QCOMPARE(acm0->name(), QStringLiteral("ttyACM0"));
        controller()->setSerialPort(acm0);
        ui()->uploadButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren().size(), 1, 10000);
        const qint64 first = avrdudeChildren().constFirst();
        QVERIFY(stopShown(true));

        const QStringList others = itemsOf(ui()->portComboBox).mid(1);
        // Stop All pressed as the unplug is handled, the upload still running: what the
        // window says is still why it ended.
        bool stoppedWhileRunning = false;
        const QMetaObject::Connection pressStop = connect(
            m_app->ports(), &SerialPortManager::portsDisconnected, this, [this, &stoppedWhileRunning] {
                stoppedWhileRunning = !controller()->runningUploadPorts().isEmpty();
                controller()->stopAllUploads();
            });
        const auto forgetStop = qScopeGuard([pressStop] { disconnect(pressStop); });
        m_app->devices()->unplug(m_app->syspath(0));
        QTRY_COMPARE(controller()->serialPort(), nullptr);
        QTRY_VERIFY(stoppedWhileRunning);
        QCOMPARE(ui()->portComboBox->currentIndex(), -1);
        QCOMPARE(itemsOf(ui()->portComboBox), others);
        QVERIFY(stopShown(false));
        // Its avrdude has nothing left to write to.
        QTRY_VERIFY_WITH_TIMEOUT(!avrdudeChildren().contains(first), 3000);
        QTRY_COMPARE(message(), QStringLiteral("Upload to ttyACM0 stopped: the port was removed."));
        QCOMPARE(ui()->openCloseButton->text(), QStringLiteral("&Open/Close Port"));

        const QString acm1 = m_app->devices()->addUsbSerial(QStringLiteral("ttyACM1"), 4);
        m_app->devices()->announce(acm1, "add");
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

    // Closing the window while an upload runs asks first; Cancel leaves it running.
    void quitAsksWhileUploading_data()
    {
        QTest::addColumn<bool>("closeButton"); // else Ctrl+Q
        QTest::addColumn<bool>("escape");      // else a click on Cancel
        QTest::newRow("Ctrl+Q, Cancel") << false << false;
        QTest::newRow("the window's close button, Escape") << true << true;
    }

    void quitAsksWhileUploading()
    {
        QFETCH(bool, closeButton);
        QFETCH(bool, escape);
        SimulatorProcess board;
        QVERIFY2(board.start(), qPrintable(board.errorString()));
        SerialPort port(QStringLiteral("simulated board"), board.ptyPath());
        // The test ends with the upload still running, and cleanup() only waits for it, so it is
        // stopped here, before the port it belongs to is destroyed.
        const auto unselect = qScopeGuard([this] {
            controller()->stopAllUploads();
            controller()->setSerialPort(nullptr);
        });
        controller()->setSerialPort(&port);
        chooseFile(writeHex(QStringLiteral("quit.hex"), IntelHexWriter::randomFirmware(30 * 1024)));
        activateWindow();
        ui()->uploadButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren().size(), 1, 10000);
        const QList<qint64> child = avrdudeChildren();

        if (closeButton)
            window()->windowHandle()->close(); // as the window manager's close button does
        else
            QTest::keyClick(window(), Qt::Key_Q, Qt::ControlModifier);
        // The question does not block the call that closed the window, so it can be examined from
        // here.
        QTRY_VERIFY(qobject_cast<QMessageBox *>(QApplication::activeModalWidget()));
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QCOMPARE(box->text(), QStringLiteral("An upload to simulated board is still running."));
        QCOMPARE(box->informativeText(),
                 QStringLiteral("Quitting stops it and may leave the board half-written."));
        // Pressing Enter without reading thus keeps the upload running.
        QCOMPARE(box->defaultButton(), box->button(QMessageBox::Cancel));
        QStringList buttons;
        for (const QAbstractButton *button : box->buttons())
            buttons << button->text().remove(QLatin1Char('&'));
        // Sorted, because the order of the buttons depends on the platform's style.
        buttons.sort();
        QCOMPARE(buttons, (QStringList{QStringLiteral("Cancel"), QStringLiteral("Stop and Quit")}));
        QVERIFY(window()->isVisible());

        // Turns null once the box is deleted; the plain pointer must not be used after that.
        QPointer<QMessageBox> asked = box;
        if (escape) {
            // The key goes to the active window. Sent too early, Escape would reach the main
            // window, where it is the shortcut for stopping the upload.
            QTRY_VERIFY(box->isActiveWindow());
            QTest::keyClick(static_cast<QWidget *>(nullptr), Qt::Key_Escape);
        } else {
            box->button(QMessageBox::Cancel)->click();
        }
        QTRY_VERIFY(!asked);
        // Time for a stop or a quit to show, had the answer been taken for one.
        QTest::qWait(300);
        QCOMPARE(avrdudeChildren(), child);
        QVERIFY(window()->isVisible());
        QVERIFY(stopShown(true));
    }

    // Last: it ends the application's event loop.
    void stopAndQuitLeavesNoChild()
    {
        SimulatorProcess board;
        QVERIFY2(board.start(), qPrintable(board.errorString()));
        SerialPort port(QStringLiteral("simulated board"), board.ptyPath());
        controller()->setSerialPort(&port);
        chooseFile(writeHex(QStringLiteral("last.hex"), IntelHexWriter::randomFirmware(30 * 1024)));
        activateWindow();
        ui()->uploadButton->click();
        // On failure, the window's message is printed, as it may say why no upload started.
        QTRY_VERIFY2_WITH_TIMEOUT(avrdudeChildren().size() == 1, qPrintable(message()), 10000);

        int asked = 0;
        QTimer answer;
        // Polls for the question and answers it from within the event loop, as the test itself is
        // held in exec() below.
        connect(&answer, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            ++asked;
            // One answer is enough. After this the count stays at 1, and it is still 0 if the
            // question never came.
            answer.stop();
            for (QAbstractButton *button : box->buttons())
                if (button->text() == QLatin1String("&Stop and Quit"))
                    button->click();
        });
        // Waits for exec() to be running, since a quit requested before that would not end the
        // loop.
        QTimer::singleShot(0, window(), [this, &answer] {
            QTest::keyClick(window(), Qt::Key_Q, Qt::ControlModifier);
            answer.start(10);
        });
        // Should the question never come, the loop still ends, with a failure.
        QTimer::singleShot(20000, qApp, [] { QApplication::exit(1); });
        // 0 comes from the ordinary way out; the emergency exit above gives 1.
        QCOMPARE(QApplication::exec(), 0);
        QCOMPARE(asked, 1);
        QVERIFY(!window()->isVisible());
        // Checked without waiting: the child has to be gone by the time the event loop ends, not
        // some time after it.
        QCOMPARE(avrdudeChildren(), QList<qint64>{});
        QCOMPARE(message(), QStringLiteral("Upload to simulated board stopped."));
    }
};

// Runs the private slots in the order of their declaration. The tests rely on it: the first upload
// expects a console without a completed one, the hot-plug tests build on each other's ports, and
// the last test quits.
QTEST_MAIN(TestWindowUpload)
#include "tst_windowupload.moc"
