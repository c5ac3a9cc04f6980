// An upload from the window to the open port while another program reads the same tty
// and sits inside read(), holding the line's read lock: each try, the board writes until
// that program takes a byte the port's reader went to read, then the user presses
// Upload and confirms the file. avrdude must start at once: the window's suspension of
// the port must not wait on the reader. The port list, the port and its node come from
// umockdev (run through umockdev-wrapper); avrdude finds no board there and is stopped.
#include "otherreader.h"
#include "processprobes.h"
#include "readerprobe.h"
#include "windowfixture.h"

#include "intelhexwriter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

class TestUploadBesideReader : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<WindowFixture> m_app;
    QTemporaryDir m_dir;

    Ui::MainWindow *ui() const { return m_app->ui(); }
    DerErerivController *controller() const { return m_app->controller(); }

    static QList<qint64> avrdudeChildren() { return childProcesses(::getpid(), "avrdude"); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_app = std::make_unique<WindowFixture>(QStringList{"ttyACM0"});
        QVERIFY(m_app->show(true));
    }
    void cleanupTestCase() { m_app.reset(); }

    void avrdudeStartsAtOnce()
    {
        QCOMPARE(ui()->portComboBox->itemText(0), QStringLiteral("ttyACM0"));
        ui()->portComboBox->setCurrentIndex(0);
        emit ui()->portComboBox->activated(0);
        SerialPort *port = controller()->serialPort();
        QVERIFY(port);
        ui()->openCloseButton->click();
        QVERIFY(port->isOpen());

        const int board = m_app->devices()->boardSideOf(QStringLiteral("/dev/ttyACM0"));
        QVERIFY(board >= 0);
        const auto boardWrites = [board] {
            if (::write(board, "x", 1) != 1)
                qFatal("the board cannot write: %s", std::strerror(errno));
        };
        const QString hex = m_dir.filePath(QStringLiteral("firmware.hex"));
        QVERIFY(IntelHexWriter::writeFile(hex, IntelHexWriter::randomFirmware(1024)));
        QElapsedTimer sinceConfirmed;
        controller()->setFileChooser([&](QWidget *) {
            sinceConfirmed.start();
            return hex;
        });

        qint64 slowest = 0;
        for (int attempt = 0; attempt < 20; ++attempt) {
            OtherReader other(port->path(), OtherReader::Kind::InRead, boardWrites);
            const QString reader = readerTask();
            QVERIFY(!reader.isEmpty());
            QVERIFY2(
                otherReaderTakesAByteOursWentFor(other, reader, boardWrites),
                qPrintable(QStringLiteral("try %1: no byte was taken from the port").arg(attempt)));

            const LateByte freesOldCode(boardWrites, 3000);
            ui()->uploadButton->click();
            QVERIFY(holdsSoon([] { return avrdudeChildren().size() == 1; }, 5000));
            const qint64 elapsed = sinceConfirmed.elapsed();
            QVERIFY2(elapsed < 1000,
                     qPrintable(QStringLiteral("try %1: avrdude started %2 ms after the file "
                                               "was confirmed")
                                    .arg(attempt)
                                    .arg(elapsed)));
            slowest = std::max(slowest, elapsed);

            other.stop();
            ui()->stopButton->click();
            QTRY_COMPARE_WITH_TIMEOUT(avrdudeChildren(), QList<qint64>{}, 5000);
            QTRY_VERIFY(!ui()->stopButton->isEnabled()); // the port reads again
            QVERIFY(port->isOpen());
        }
        qInfo("20 of 20 uploads started; the slowest %lld ms after the file was confirmed",
              slowest);
        controller()->setFileChooser(nullptr);
    }
};

QTEST_MAIN(TestUploadBesideReader)
#include "tst_uploadbesidereader.moc"
