// The board's lock lost all the same mid-upload, from the window: the port was open when
// Upload was pressed, its open file could not be shared (the process at its limit of
// descriptors, for that one call: dupfault, preloaded by the test's CTest entry), and
// another program that loops on flock() gets the board once the port closes. The window
// says so in its status line and its log, once, and the upload goes on to its end; with
// the open file shared nothing is lost and nothing is said. The real avrdude writes the
// simulated board; the port list comes from umockdev.

#include "flockcontender.h"
#include "processprobes.h"
#include "windowfixture.h"

#include "intelhexwriter.h"
#include "simulatorprocess.h"
#include "uploadtexts.h"

#include <QLabel>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <dlfcn.h>
#include <memory>
#include <unistd.h>

namespace {

const QString doneLine = QStringLiteral("avrdude done.  Thank you.");

template <typename Function> Function found(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

} // namespace

class TestHoldLoss : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<WindowFixture> m_app;
    QTemporaryDir m_dir;

    Ui::MainWindow *ui() const { return m_app->ui(); }
    DerErerivController *controller() const { return m_app->controller(); }
    QString console() const { return ui()->receivedDataTextView->toPlainText(); }
    QString message() const { return m_app->window()->messageLabel()->text(); }

private slots:
    void initTestCase()
    {
        if (!found<void (*)(const char *)>("dupfault_arm"))
            QFAIL("run with dupfault preloaded (LD_PRELOAD), as the CTest entry does");
        QVERIFY(m_dir.isValid());
        m_app = std::make_unique<WindowFixture>(QStringList{"ttyACM0"});
        QVERIFY(m_app->show(true));
    }
    void cleanupTestCase() { m_app.reset(); }

    void lossIsSaidOnceAndTheUploadGoesOn_data()
    {
        QTest::addColumn<bool>("shared");
        QTest::newRow("the port's open file shared") << true;
        QTest::newRow("no descriptor to share it") << false;
    }
    void lossIsSaidOnceAndTheUploadGoesOn()
    {
        QFETCH(bool, shared);
        const auto arm = found<void (*)(const char *)>("dupfault_arm");
        const auto refused = found<int (*)()>("dupfault_refused");
        SimulatorProcess board;
        QVERIFY2(board.start(), qPrintable(board.errorString()));
        const QByteArray node = QFile::encodeName(board.ptyPath());
        SerialPort port(QStringLiteral("simulated board"), board.ptyPath());
        const auto unselect = qScopeGuard([this] { controller()->setSerialPort(nullptr); });
        controller()->setSerialPort(&port);
        ui()->openCloseButton->click();
        QVERIFY(port.isOpen());
        const QByteArray data = IntelHexWriter::randomFirmware(30 * 1024);
        const QString hex = m_dir.filePath(QStringLiteral("big.hex"));
        QVERIFY(IntelHexWriter::writeFile(hex, data));
        controller()->setFileChooser([hex](QWidget *) { return hex; });
        arm(shared ? "" : node.constData());
        const qsizetype doneBefore = console().count(doneLine);
        ui()->uploadButton->click();
        // avrdude stands still meanwhile, so that the upload cannot end, and let go of the
        // board, before the other program has had its try; the hold was taken before it
        // started. A short stop, between two of its commands to the board, or before the
        // first: the board's watchdog drops a command cut for a second.
        QList<qint64> avrdude;
        QTRY_VERIFY_WITH_TIMEOUT(!(avrdude = childProcesses(::getpid(), "avrdude")).isEmpty(),
                                 10000);
        QCOMPARE(::kill(pid_t(avrdude.first()), SIGSTOP), 0);
        const auto resume = qScopeGuard([&avrdude] { ::kill(pid_t(avrdude.first()), SIGCONT); });
        QCOMPARE(refused(), shared ? 0 : 1);
        m_app->log().clear();
        const pid_t other = flockContender(node, 200, 100);
        QTest::qWait(20);               // it is trying
        ui()->openCloseButton->click(); // closes the port mid-upload
        QVERIFY(!port.isOpen());
        const QString lost = UploadTexts::holdLost(port.name());
        const int got = contenderExit(other);
        QCOMPARE(message() == lost, got == 1);
        // Between the port's unlock and the hold's look lies the start of the port's
        // closing thread: a program looping on another processor gets in there.
        if (!shared && got == 0)
            QSKIP("the hold took the lock before the other program: nothing was lost this time");
        QCOMPARE(got, shared ? 0 : 1);
        // Looked at again, on the next change of the selection: said no more.
        controller()->setSerialPort(nullptr);
        controller()->setSerialPort(&port);
        QCOMPARE(m_app->log().count(lost), shared ? 0 : 1);
        QCOMPARE(::kill(pid_t(avrdude.first()), SIGCONT), 0);

        QTRY_COMPARE_WITH_TIMEOUT(console().count(doneLine), doneBefore + 1, 60000);
        QVERIFY2(console().contains(QStringLiteral("%1 bytes of flash verified").arg(data.size())),
                 qPrintable(console()));
        const QByteArray flash = board.stop();
        QVERIFY(flash.left(data.size()) == data);
    }
};

QTEST_MAIN(TestHoldLoss)
#include "tst_holdloss.moc"
