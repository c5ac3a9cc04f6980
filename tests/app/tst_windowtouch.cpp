// Through the real window: a Leonardo on the testbed, chosen with its profile in the
// window's choices, flashed by the real avrdude after the 1200-baud touch.

#include "intelhexwriter.h"
#include "touchboard.h"
#include "windowfixture.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Follows a single upload from the window's choices to the bytes in the board's flash. The
// simulated board leaves as ttyACM0, takes the firmware as ttyACM1 and returns under its first
// name, while the test checks the window's message, Stop button, console and selection along the
// way.
class TestWindowTouch : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<WindowFixture> m_app;
    QTemporaryDir m_dir;

    Ui::MainWindow *ui() const { return m_app->ui(); }
    QString message() const { return m_app->window()->messageLabel()->text(); }

    // setCurrentIndex() alone does not emit activated(), which Qt reserves for a user's choice, so
    // it is emitted by hand.
    static void choose(QComboBox *box, const QString &text)
    {
        const int index = box->findText(text);
        QVERIFY2(index >= 0, qPrintable(text));
        box->setCurrentIndex(index);
        emit box->activated(index);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_app = std::make_unique<WindowFixture>(QStringList{});
        QVERIFY(m_app->show(true));
    }
    // Members are destroyed in reverse order, which would remove m_dir first; the reset takes the
    // window down before it.
    void cleanupTestCase() { m_app.reset(); }

    void leonardoFlashesAndComesBackSelected()
    {
        TouchBoard::Options options;
        options.sketchName = QStringLiteral("ttyACM0");
        options.bootloaderName = QStringLiteral("ttyACM1");
        TouchBoard board(*m_app->devices(), options);
        // A spy records only what is emitted after its creation, so this one exists before the
        // board is plugged in.
        QSignalSpy back(&board, &TouchBoard::sketchBack);
        board.plug();
        QTRY_VERIFY(ui()->portComboBox->findText(QStringLiteral("ttyACM0")) >= 0);
        choose(ui()->portComboBox, QStringLiteral("ttyACM0"));
        choose(ui()->deviceComboBox, QStringLiteral("Arduino Leonardo"));

        const QByteArray data = IntelHexWriter::randomFirmware(4321);
        const QString hex = m_dir.filePath(QStringLiteral("blink.hex"));
        QVERIFY(IntelHexWriter::writeFile(hex, data));
        // Stands in for the file dialog, so the click below goes on without a modal loop.
        m_app->controller()->setFileChooser([hex](QWidget *) { return hex; });
        QSignalSpy reset(&board, &TouchBoard::wasReset);
        ui()->uploadButton->click();
        QCOMPARE(message(), QStringLiteral("Resetting the board on ttyACM0 into its bootloader…"));
        // While the board is away, its Stop stays offered.
        QVERIFY(reset.wait(3000));
        QTRY_COMPARE(ui()->portComboBox->findText(QStringLiteral("ttyACM0")), -1);
        QVERIFY(ui()->stopButton->isEnabled());
        // The reset is told while it lasts, and gone once avrdude writes the bootloader.
        QSignalSpy reached(m_app->controller(), &DerErerivController::bootloaderReached);
        QCOMPARE(message(), QStringLiteral("Resetting the board on ttyACM0 into its bootloader…"));
        QVERIFY(reached.wait(15000));
        QCOMPARE(message(), QString());

        QTRY_VERIFY_WITH_TIMEOUT(ui()->receivedDataTextView->toPlainText().contains(
                                     QStringLiteral("avrdude done.  Thank you.")),
                                 60000);
        const QString console = ui()->receivedDataTextView->toPlainText();
        QVERIFY2(console.contains(QStringLiteral("4321 bytes of flash verified")),
                 qPrintable(console));
        // The port chosen was ttyACM0; this name shows that avrdude was sent to the bootloader's.
        QVERIFY2(console.contains(QStringLiteral("/dev/ttyACM1")), qPrintable(console));

        // The board may be back already, and wait() counts only new signals, so the recorded ones
        // are looked at first.
        QVERIFY(back.size() == 1 || back.wait(15000));
        // Nothing here chooses the port again: the window has to restore the selection itself.
        QTRY_COMPARE(ui()->portComboBox->currentText(), QStringLiteral("ttyACM0"));
        QCOMPARE(m_app->controller()->serialPort()->name(), QStringLiteral("ttyACM0"));
        // Erased flash reads 0xFF. The 4321 bytes go in at address 0, and the remaining 28447 of
        // the 32768 must still be erased.
        QByteArray expected(32 * 1024, char(0xFF));
        QVERIFY(board.flash() == expected.replace(0, data.size(), data));
    }
};

QTEST_MAIN(TestWindowTouch)
#include "tst_windowtouch.moc"
