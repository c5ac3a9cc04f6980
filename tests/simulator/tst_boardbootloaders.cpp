// Every shipped profile, with the very arguments the upload gives avrdude, writes and
// verifies a firmware image into a board running that board's own bootloader: the image
// Debian's arduino-core-avr ships for it, on simavr's chip at the board's clock.

#include "device.h"
#include "intelhexwriter.h"
#include "processrun.h"
#include "simulatorprocess.h"
#include "uploadcommand.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int avrdudeTimeoutMs = 120000;
const QString avrDir = QStringLiteral("/usr/share/arduino/hardware/arduino/avr");

QString avrdudeProgram()
{
    const QString staged = QStringLiteral(DERERIV_BUILD_PREFIX "/libexec/dereriv/avrdude");
    return QFileInfo(staged).isExecutable() ? staged : QStringLiteral("/usr/bin/avrdude");
}

// Images that Debian ships but that cannot stand for the board, and why. The protocol
// simulator of the same bootloader takes their place.
QString whyNotRun(const QString &image)
{
    if (image == QLatin1String("optiboot/optiboot_atmega328.hex"))
        return QStringLiteral("Debian's build of this Optiboot does not run on an ATmega328P "
                              "(Debian 12's is 532 bytes and runs past the end of the flash; "
                              "Debian 13's reads the ATmega8's UART registers and never "
                              "answers): the Optiboot protocol simulator stands in");
    return {};
}

// One block at the start and one that ends where the sketch's room ends, so that the
// highest page (above 64 KiB on a Mega, with its extended address) is written too.
struct Firmware
{
    QByteArray low;
    QByteArray high;
    int highStart = 0;
};

Firmware firmwareFor(int maximumSize)
{
    Firmware firmware{IntelHexWriter::randomFirmware(1024), IntelHexWriter::randomFirmware(1024),
                      maximumSize - 1024};
    return firmware;
}

bool writeHex(const QString &path, const Firmware &firmware)
{
    QByteArray text = IntelHexWriter::toHex(firmware.low);
    text.chop(QByteArrayLiteral(":00000001FF\n").size());
    text += IntelHexWriter::toHex(firmware.high, quint32(firmware.highStart));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

QByteArray expectedFlash(const Firmware &firmware, int size)
{
    QByteArray flash(size, char(0xFF));
    flash.replace(0, firmware.low.size(), firmware.low);
    flash.replace(firmware.highStart, firmware.high.size(), firmware.high);
    return flash;
}

// bootsim on a board's image: start() returns once its pty is there; stop() ends it and
// returns the whole flash.
class BootSimulator
{
public:
    bool start(const QString &part, qint64 clock, const QString &image, bool idealLine,
               QString *error)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments{QStringLiteral("--mcu"), part, QStringLiteral("--frequency"),
                              QString::number(clock), QStringLiteral("--bootloader"), image,
                              QStringLiteral("--flash-out"), m_dir.filePath(QStringLiteral("flash"))};
        if (idealLine)
            arguments << QStringLiteral("--ideal-line");
        m_process.start(QStringLiteral(BOOTSIM), arguments);
        if (!m_process.waitForStarted(5000) || !m_process.waitForReadyRead(5000)) {
            *error = QStringLiteral("bootsim did not start: ") + m_process.errorString();
            return false;
        }
        m_ptyPath = QString::fromLocal8Bit(m_process.readLine().trimmed());
        // Then the speed the image sets its UART to, once it has.
        while (!m_process.canReadLine() && m_process.waitForReadyRead(10000)) {
        }
        const QByteArray uart = m_process.readLine().trimmed();
        if (!uart.startsWith("uart ")) {
            *error = QStringLiteral("the image never set its UART up");
            return false;
        }
        m_uartBaud = uart.mid(5).toDouble();
        return !m_ptyPath.isEmpty();
    }
    QString ptyPath() const { return m_ptyPath; }
    double uartBaud() const { return m_uartBaud; }
    QByteArray stop()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10000) || m_process.exitCode() != 0)
            return {};
        QFile flash(m_dir.filePath(QStringLiteral("flash")));
        return flash.open(QIODevice::ReadOnly) ? flash.readAll() : QByteArray();
    }
    ~BootSimulator()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_ptyPath;
    double m_uartBaud = 0;
};

} // namespace

class TestBoardBootloaders : public QObject
{
    Q_OBJECT

    QJsonArray m_entries;
    QJsonObject m_bootloaders;

private slots:
    void initTestCase()
    {
        QFile shipped(QStringLiteral(DERERIV_SOURCE_DIR "/Resources/devices.json"));
        QVERIFY(shipped.open(QIODevice::ReadOnly));
        m_entries = QJsonDocument::fromJson(shipped.readAll()).object().value("devices").toArray();
        QVERIFY(!m_entries.isEmpty());
        // Which image and which clock each board has: boards.txt, read by the same tool
        // that made the catalogue.
        const ProcessRun tool = runProcess(
            QStringLiteral(PYTHON3),
            {QStringLiteral(DERERIV_SOURCE_DIR "/tools/boardscatalogue.py"),
             QStringLiteral("--boards"), avrDir + QStringLiteral("/boards.txt"),
             QStringLiteral("--bootloaders")},
            30000, {{}, QProcessEnvironment::systemEnvironment(), false});
        QVERIFY2(tool.exitCode == 0, qPrintable(tool.output));
        m_bootloaders = QJsonDocument::fromJson(tool.output.toUtf8()).object();
        QVERIFY(!m_bootloaders.isEmpty());
    }

    void uploadsThroughItsOwnBootloader_data()
    {
        QTest::addColumn<int>("entry");
        for (qsizetype i = 0; i < m_entries.size(); ++i) {
            const QString name = m_entries.at(i).toObject().value("name").toString();
            QTest::newRow(name.toUtf8().constData()) << int(i);
        }
    }

    void uploadsThroughItsOwnBootloader()
    {
        QFETCH(int, entry);
        const QJsonObject json = m_entries.at(entry).toObject();
        const Device device(json);
        const QJsonObject boot = m_bootloaders.value(device.name()).toObject();
        QVERIFY2(!boot.isEmpty(), "not in boards.txt");
        // What the profile gives avrdude is what the board table says.
        QCOMPARE(device.device_type(), boot.value("mcu").toString());
        QCOMPARE(device.baud(), boot.value("speed").toString());
        const double speed = boot.value("speed").toString().toDouble();
        const QString image = boot.value("file").toString();
        const QString imagePath = avrDir + QStringLiteral("/bootloaders/") + image;
        const int maximumSize = json.value("maximum_size").toInt();
        QVERIFY(maximumSize > 2048);

        QTemporaryDir dir;
        const QString hexPath = dir.filePath(QStringLiteral("firmware.hex"));
        const Firmware firmware = firmwareFor(maximumSize);
        QVERIFY(writeHex(hexPath, firmware));

        BootSimulator real;
        SimulatorProcess standIn;
        QString port;
        const bool touch = device.reset() == Device::Reset::Touch1200;
        const QString notRun = whyNotRun(image);
        if (touch) {
            // Caterina talks USB CDC, which the simulated chip cannot bring to the host.
            qInfo("Caterina speaks USB CDC, which simavr cannot bridge to a port: the Caterina "
                  "protocol simulator stands in, without the touch");
            SimulatorProcess::Options options;
            options.board = SimulatorProcess::Board::Caterina;
            QVERIFY2(standIn.start({}, options), qPrintable(standIn.errorString()));
            port = standIn.ptyPath();
        } else if (!QFileInfo::exists(imagePath)) {
            QSKIP(qPrintable(QStringLiteral("Debian's arduino-core-avr does not ship %1, which "
                                            "boards.txt names for this board")
                                 .arg(image)));
        } else if (!notRun.isEmpty()) {
            qInfo("%s", qPrintable(notRun));
            QCOMPARE(device.device_type(), QStringLiteral("atmega328p"));
            QVERIFY2(standIn.start(), qPrintable(standIn.errorString()));
            port = standIn.ptyPath();
        } else {
            // Its chip talks to the radio module at 115200 baud; the host's Bluetooth
            // serial port has no speed, so avrdude's -b does not meet the chip's.
            const bool radio = image.startsWith(QLatin1String("bt/"));
            if (radio)
                qInfo("The Arduino BT's bootloader talks to its radio module: an ideal byte "
                      "pipe stands for the radio link");
            QString error;
            QVERIFY2(real.start(device.device_type(), boot.value("clock").toInteger(), imagePath,
                                radio, &error),
                     qPrintable(error));
            port = real.ptyPath();
            // Debian 13 rebuilt these images, many from one configuration (ATmega328P,
            // 16 MHz, 57600 baud): such an image is not the board's, whatever its name.
            if (!radio && qAbs(real.uartBaud() - speed) > speed * 0.045)
                QSKIP(qPrintable(QStringLiteral("Debian's %1 is not built for this board: at its "
                                                "%2 Hz it sets its UART to %3 baud, not the "
                                                "table's %4")
                                     .arg(image)
                                     .arg(boot.value("clock").toInteger())
                                     .arg(qRound(real.uartBaud()))
                                     .arg(speed)));
        }

        const ProcessRun avrdude =
            runProcess(avrdudeProgram(), avrdudeArguments(device, port, hexPath), avrdudeTimeoutMs,
                       {QStringLiteral(DERERIV_BUILD_PREFIX "/share/dereriv/etc")});
        // The part is the table's (above), so another signature is the image's own fault.
        static const QRegularExpression otherPart(
            QStringLiteral("device signature = 0x[0-9a-f]+ \\(probably [^)]*\\)"));
        const QRegularExpressionMatch signature = otherPart.match(avrdude.output);
        if (avrdude.exitCode != 0 && signature.hasMatch() &&
            avrdude.output.contains(QLatin1String("expected signature for")))
            QSKIP(qPrintable(QStringLiteral("Debian's %1 is not built for this board's part: "
                                            "avrdude reads %2")
                                 .arg(image, signature.captured(0))));
        QVERIFY2(avrdude.exitCode == 0, qPrintable(avrdude.output.right(3000)));
        QVERIFY2(avrdude.output.contains(QLatin1String("bytes of flash verified")),
                 qPrintable(avrdude.output.right(3000)));

        const bool simulated = touch || !notRun.isEmpty();
        const QByteArray flash = simulated ? standIn.stop() : real.stop();
        QVERIFY2(flash.size() >= maximumSize, qPrintable(QString::number(flash.size())));
        QVERIFY(flash.left(maximumSize) == expectedFlash(firmware, maximumSize));
    }
};

QTEST_GUILESS_MAIN(TestBoardBootloaders)
#include "tst_boardbootloaders.moc"
