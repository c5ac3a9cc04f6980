#include "bootloadertouch.h"

#include "backgroundwork.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "uniquefd.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>

namespace {

// The line's speed would not stay at 1200 baud: no errno tells it.
constexpr int speedRefused = -1;

// The touch itself, on a thread of its own: 0, an errno value or speedRefused.
int touchNode(const QByteArray &path)
{
    // Non-blocking, so that a line without carrier opens at once.
    const UniqueFd fd(::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return errno;
    termios line{};
    if (::tcgetattr(fd.get(), &line) != 0)
        return errno;
    ::cfsetispeed(&line, B1200);
    ::cfsetospeed(&line, B1200);
    // The board resets when DTR drops while the line is at 1200 baud; the last close
    // drops it only with hang-up on close.
    line.c_cflag |= HUPCL;
    if (::tcsetattr(fd.get(), TCSANOW, &line) != 0)
        return errno;
    // tcsetattr() succeeds when any one of the attributes took.
    termios back{};
    if (::tcgetattr(fd.get(), &back) != 0)
        return errno;
    if (::cfgetospeed(&back) != B1200 || !(back.c_cflag & HUPCL))
        return speedRefused;
    return 0; // the close, where DTR drops, is fd's
}

} // namespace

BootloaderTouch::BootloaderTouch(SerialPortManager *ports, QObject *parent)
    : QObject(parent), m_ports(ports)
{
    m_deadline.setSingleShot(true);
    m_settling.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        moveTo(State::Idle);
        emit timedOut();
    });
    connect(&m_settling, &QTimer::timeout, this, &BootloaderTouch::settle);
}

BootloaderTouch::~BootloaderTouch()
{
    moveTo(State::Idle);
}

void BootloaderTouch::start(SerialPort *sketch)
{
    if (m_state != State::Idle || !sketch)
        return;
    m_sketch = sketch;
    m_sketchUsbPath = m_ports->portInfo(sketch).usbPath();
    m_present = m_ports->availablePorts();
    m_newcomers.clear();
    // Watched from now on: the bootloader may be listed before the touch's close is
    // reported back.
    m_connections << connect(m_ports, &SerialPortManager::portsConnected, this,
                             &BootloaderTouch::portsArrived)
                  << connect(m_ports, &SerialPortManager::portsDisconnected, this,
                             &BootloaderTouch::portsLeft);
    moveTo(State::Touching);

    const quint64 generation = ++m_generation;
    BackgroundWork::run([path = QFile::encodeName(sketch->path()), generation,
                         self = QPointer<BootloaderTouch>(this)]() mutable {
        const int error = touchNode(path);
        // Only the main thread looks at self; the application outlives the work.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self = std::move(self), generation, error] {
                if (self)
                    self->touched(generation,
                                  error == 0 ? QString()
                                  : error == speedRefused
                                      ? QStringLiteral("the line would not take 1200 baud")
                                      : QString::fromLocal8Bit(std::strerror(error)));
            },
            Qt::QueuedConnection);
    });
}

void BootloaderTouch::cancel()
{
    moveTo(State::Idle);
}

void BootloaderTouch::moveTo(State state)
{
    m_state = state;
    switch (state) {
    case State::Idle:
        ++m_generation; // a touch still on its way back is dropped
        m_deadline.stop();
        m_settling.stop();
        for (const QMetaObject::Connection &connection : std::as_const(m_connections))
            disconnect(connection);
        m_connections.clear();
        m_sketch = nullptr;
        m_sketchUsbPath.clear();
        m_present.clear();
        m_newcomers.clear();
        break;
    case State::Touching:
        m_deadline.start(m_timeout);
        break;
    case State::Waiting:
        break;
    }
}

void BootloaderTouch::touched(quint64 generation, const QString &failure)
{
    if (generation != m_generation || m_state != State::Touching)
        return;
    if (!failure.isEmpty()) {
        moveTo(State::Idle);
        emit touchFailed(failure);
        return;
    }
    moveTo(State::Waiting);
    emit touchEnded();
}

void BootloaderTouch::portsArrived(const QList<SerialPort *> &ports)
{
    for (SerialPort *port : ports) {
        // The sketch's own node can come back only after it left.
        const QString usbPath = m_ports->portInfo(port).usbPath();
        if (port == m_sketch || (!m_present.contains(port) && !m_sketchUsbPath.isEmpty() &&
                                 usbPath == m_sketchUsbPath)) {
            found(port);
            return;
        }
        if (!m_present.contains(port) && !m_newcomers.contains(port))
            m_newcomers << port;
    }
    if (!m_newcomers.isEmpty())
        m_settling.start(settlingTime);
}

void BootloaderTouch::portsLeft(const QList<SerialPort *> &ports)
{
    // What was listed at the start stays ruled out when it leaves and comes again: a board
    // beside this one that re-enumerates is not this one's bootloader.
    for (SerialPort *port : ports)
        m_newcomers.removeAll(port);
    if (m_newcomers.isEmpty())
        m_settling.stop();
    else if (m_newcomers.size() == 1)
        m_settling.start(settlingTime); // the only one now
}

void BootloaderTouch::settle()
{
    if (m_newcomers.size() == 1)
        found(m_newcomers.constFirst());
}

void BootloaderTouch::found(SerialPort *bootloader)
{
    moveTo(State::Idle);
    emit bootloaderFound(bootloader);
}
