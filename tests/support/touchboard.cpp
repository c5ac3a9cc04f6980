/*
 * Plays a USB board's life on the testbed as a chain of steps, driven by timers and the
 * simulator's end. plug() announces the sketch's port and starts the polling. A look that finds
 * the touch stops the polling and takes the port away; a delayed step then starts the simulator on
 * the bootloader's node, and its end leads back to plug(). The flash bytes go round with it,
 * handed to the simulator at its start and taken back at its end. plug() must come first, as it
 * obtains the far end that the looks read.
 */
#include "touchboard.h"

#include "mockdevices.h"
#include "processprobes.h"
#include "simulatorprocess.h"

#include <QFile>

#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int lookEveryMs = 10;
constexpr int flashSize = 32 * 1024;

const QString vendor = QStringLiteral("2341");
const QString sketchProduct = QStringLiteral("8036");
const QString bootloaderProduct = QStringLiteral("0036");

MockDevices::UsbBoard leonardo(const QString &name, int minor, int socket, const QString &product,
                               bool usbPathKnown)
{
    MockDevices::UsbBoard board;
    board.usbDeviceTyped = usbPathKnown;
    board.name = name;
    board.minor = minor;
    board.usbSocket = socket;
    board.vendorId = vendor;
    board.productId = product;
    board.product = QStringLiteral("Arduino Leonardo");
    board.manufacturer = QStringLiteral("Arduino LLC");
    board.driver = QStringLiteral("cdc_acm");
    return board;
}

// Empty when the line cannot be read, so callers compare the size with sizeof(termios) before they
// copy the bytes back.
QByteArray lineOf(int farEnd)
{
    termios line;
    std::memset(&line, 0, sizeof line); // padding too, as the bytes are compared
    if (::tcgetattr(farEnd, &line) != 0)
        return {};
    return QByteArray(reinterpret_cast<const char *>(&line), sizeof line);
}

} // namespace

TouchBoard::Options TouchBoard::inSocket(int socket, Kind kind)
{
    Options options;
    options.kind = kind;
    options.usbSocket = socket;
    // Socket 3, for example, gets minors 6 and 7, and socket 4 starts at 8.
    options.sketchMinor = 2 * socket;
    options.sketchName = QStringLiteral("ttyACM%1").arg(options.sketchMinor);
    options.bootloaderMinor = options.sketchMinor + 1;
    options.bootloaderName = QStringLiteral("ttyACM%1").arg(options.bootloaderMinor);
    return options;
}

TouchBoard::TouchBoard(MockDevices &devices, const Options &options)
    : m_devices(devices), m_options(options), m_flash(flashSize, char(0xFF))
{
    m_usbDevice =
        QStringLiteral("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%1").arg(options.usbSocket);
    m_look.setInterval(lookEveryMs);
    connect(&m_look, &QTimer::timeout, this, &TouchBoard::look);
}

// Defined here, where SimulatorProcess is a complete type: the header only declares it, and the
// unique_ptr needs the whole type to delete it.
TouchBoard::~TouchBoard() = default;

void TouchBoard::plug()
{
    // The nodes stay in the testbed, and only their uevents come and go: umockdev cannot
    // make a node again once it was removed. A node that comes back starts with the line
    // the board first found, as a new one would.
    if (m_sketchSyspath.isEmpty()) {
        m_sketchSyspath = m_devices.addUsbBoard(leonardo(m_options.sketchName,
                                                         m_options.sketchMinor, m_options.usbSocket,
                                                         sketchProduct, m_options.usbPathKnown));
        m_sketchFarEnd = m_devices.boardSideOf(sketchNode());
        if (m_sketchFarEnd < 0)
            qFatal("TouchBoard: no far end for %s", qPrintable(sketchNode()));
        // As a line that `stty -hupcl` was used on, which keeps other programs from
        // resetting the board: the touch must ask for hang-up on close itself.
        termios line{};
        if (::tcgetattr(m_sketchFarEnd, &line) == 0) {
            line.c_cflag &= ~tcflag_t(HUPCL);
            ::tcsetattr(m_sketchFarEnd, TCSANOW, &line);
        }
        m_firstLine = lineOf(m_sketchFarEnd);
    } else if (m_firstLine.size() == sizeof(termios)) {
        termios line;
        std::memcpy(&line, m_firstLine.constData(), sizeof line);
        ::tcsetattr(m_sketchFarEnd, TCSANOW, &line);
    }
    // Both ports share this USB device, so after a bootloader session its product id must be
    // turned back before the sketch's port is announced.
    m_devices.setAttribute(m_usbDevice, "idProduct", sketchProduct);
    m_devices.announce(m_sketchSyspath, "add");
    m_wasOpen = false;
    // Taken after the line was put back, so that the first look does not count that change as a
    // close.
    m_lastLine = lineOf(m_sketchFarEnd);
    m_phase = Phase::Sketch;
    m_look.start();
}

void TouchBoard::look()
{
    pollfd far{m_sketchFarEnd, POLLIN, 0};
    if (::poll(&far, 1, 0) < 0)
        return;
    const bool open = !(far.revents & POLLHUP);
    if (open && (far.revents & POLLIN)) {
        // Emptied so that a program writing to the port does not block on a full buffer; what
        // exceeds 1024 bytes waits for the next look.
        char discarded[1024]; // what a sketch that reads nothing does with it
        [[maybe_unused]] const ssize_t n = ::read(m_sketchFarEnd, discarded, sizeof discarded);
    }
    const QByteArray line = lineOf(m_sketchFarEnd);
    // A touch that fits between two looks finds the node closed both times, but the speed has gone
    // from, say, 9600 to 1200, and that difference gives it away.
    const bool closedSinceLastLook = !open && (m_wasOpen || line != m_lastLine);
    m_wasOpen = open;
    m_lastLine = line;
    if (!closedSinceLastLook || m_options.kind == Kind::IgnoresTouch ||
        line.size() != sizeof(termios))
        return;
    termios settings;
    std::memcpy(&settings, line.constData(), sizeof settings);
    if (::cfgetospeed(&settings) == B1200 && (settings.c_cflag & HUPCL))
        reset();
}

void TouchBoard::reset()
{
    // No looks until plug() starts them again, so one touch cannot reset the board twice.
    m_look.stop();
    ++m_resets;
    m_phase = Phase::Resetting;
    m_devices.announce(m_sketchSyspath, "remove");
    emit wasReset();
    if (m_options.kind == Kind::NeverComesBack) {
        m_phase = Phase::Gone;
        return;
    }
    QTimer::singleShot(m_options.enumerationMs, this, &TouchBoard::bootloaderUp);
}

void TouchBoard::bootloaderUp()
{
    m_devices.setAttribute(m_usbDevice, "idProduct", bootloaderProduct);
    m_bootloaderSyspath = m_devices.addUsbBoard(
        leonardo(m_options.bootloaderName, m_options.bootloaderMinor, m_options.usbSocket,
                 bootloaderProduct, m_options.usbPathKnown));
    const int farEnd = m_devices.boardSideOf(bootloaderNode());
    if (farEnd < 0)
        qFatal("TouchBoard: no far end for %s", qPrintable(bootloaderNode()));
    m_bootloader = std::make_unique<SimulatorProcess>();
    SimulatorProcess::Options options;
    options.board = SimulatorProcess::Board::Caterina;
    options.ptyMaster = farEnd;
    options.exitAfterLeave = true;
    options.idleExitMs = m_options.bootloaderIdleMs;
    if (!m_bootloader->start(m_flash, options))
        qFatal("TouchBoard: %s", qPrintable(m_bootloader->errorString()));
    // Queued, because bootloaderEnded() destroys the simulator whose process sends this signal,
    // which must not happen while the signal is still being delivered.
    connect(&m_bootloader->process(), &QProcess::finished, this, &TouchBoard::bootloaderEnded,
            Qt::QueuedConnection);
    // Announced once the bootloader answers, as udev tells of a node once it is there.
    m_devices.announce(m_bootloaderSyspath, "add");
    m_phase = Phase::Bootloader;
    emit bootloaderListed();
}

void TouchBoard::bootloaderEnded()
{
    const QByteArray flash = m_bootloader->stop();
    // A null result keeps the flash from before the session.
    if (!flash.isNull())
        m_flash = flash;
    m_bootloader.reset();
    if (m_options.leavesAfterAvrdudeMs < 0) {
        bootloaderLeaves();
        return;
    }
    auto *avrdudeGone = new QTimer(this);
    connect(avrdudeGone, &QTimer::timeout, this, [this, avrdudeGone] {
        if (!childProcesses(::getpid(), "avrdude").isEmpty())
            return;
        // Not deleted at once, as this runs inside the timer's own signal.
        avrdudeGone->deleteLater();
        QTimer::singleShot(m_options.leavesAfterAvrdudeMs, this, &TouchBoard::bootloaderLeaves);
    });
    avrdudeGone->start(1);
}

void TouchBoard::bootloaderLeaves()
{
    m_devices.announce(m_bootloaderSyspath, "remove");
    m_phase = Phase::Resetting;
    QTimer::singleShot(m_options.sketchReturnMs, this, [this] {
        // The signal follows plug(), so its receivers already find the phase at Sketch.
        plug();
        emit sketchBack();
    });
}
