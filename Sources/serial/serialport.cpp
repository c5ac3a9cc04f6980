#include "serialport.h"

#include "serialportdelegate.h"
#include "serialportreader.h"
#include "systemlog.h"

#include <QMetaObject>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Waiting for output to drain can be cut short by a signal (SIGCHLD from an upload's
// avrdude, say); that is no reason to leave the port open.
int setAttributes(int fd, int when, const termios &attributes)
{
    int result = 0;
    do
        result = tcsetattr(fd, when, &attributes);
    while (result < 0 && errno == EINTR);
    return result;
}

// The line as it is now, read through a brief descriptor of our own, without the lock:
// another program may hold that. Opening raises DTR and RTS, and the last close drops
// them again when HUPCL is set, as any open of the device does.
std::unique_ptr<termios> lineOf(const QString &path)
{
    const UniqueFd fd(
        ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    auto line = std::make_unique<termios>();
    if (!fd || tcgetattr(fd.get(), line.get()) < 0)
        return nullptr;
    return line;
}

} // namespace

SerialPort::SerialPort(const QString &name, const QString &path, QObject *parent)
    : QObject(parent), m_name(name), m_path(path)
{
}

SerialPort::~SerialPort()
{
    // Whoever set the delegate may be gone already; the device must still be put back.
    m_delegate = nullptr;
    close();
}

void SerialPort::moveTo(State next)
{
    if (m_state == State::Reading && next != State::Reading)
        stopReader();
    m_state = next;
    if (next == State::Reading)
        startReader();
}

void SerialPort::startReader()
{
    auto reader = std::make_unique<SerialPortReader>(
        m_fd.get(), m_wake.get(),
        [this](QByteArray bytes) {
            queueEvent({Event::Kind::Data, std::move(bytes), 0});
        },
        [this](int error) {
            queueEvent({Event::Kind::Error, {}, error});
        });
    try {
        reader->start();
    } catch (const std::system_error &error) {
        // Open, but deaf: say so rather than pretend to read.
        queueEvent({Event::Kind::Error, {}, error.code().value()});
        return;
    }
    m_reader = std::move(reader);
}

void SerialPort::stopReader()
{
    if (!m_reader)
        return;
    m_reader->stop();
    m_reader.reset();
}

void SerialPort::open()
{
    if (m_state != State::Closed)
        return;

    auto fail = [this](int error) { queueEvent({Event::Kind::Error, {}, error}); };

    if (const int refused = m_settings.refusal())
        return fail(refused);

    UniqueFd fd(
        ::open(m_path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return fail(errno);
    if (flock(fd.get(), LOCK_EX | LOCK_NB) < 0) {
        // flock() says EWOULDBLOCK, whose text ("Resource temporarily unavailable")
        // hides the cause: another program holds the port.
        return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    }
    // O_NONBLOCK stays for the descriptor's life. Opening must not hang on a modem's
    // carrier line, and a blocking read() can sleep for good when another program (a
    // serial monitor, ModemManager) reads the same tty: one reader at a time waits inside
    // read() holding the line's read lock, the others sleep on that lock, and no wake-up
    // of the line reaches them. A non-blocking read() sleeps on neither, so the reader
    // waits only in poll(), where a stop request reaches it. What a read returns is the
    // same: the line ends a read once 1 byte is there, and the descriptor is ours alone
    // (avrdude opens the device itself).

    termios found{};
    if (tcgetattr(fd.get(), &found) < 0)
        return fail(errno);
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake)
        return fail(errno);

    // During an upload the line is avrdude's: what to put back is what it held before.
    const termios saved = m_lineBeforeSuspension ? *m_lineBeforeSuspension : found;
    m_savedLine = std::make_unique<termios>(saved);
    m_ownLine = std::make_unique<termios>(m_settings.appliedTo(saved));
    m_fd = std::move(fd);
    m_wake = std::move(wake);

    if (m_suspensions > 0) {
        queueEvent({Event::Kind::Opened, {}, 0});
        moveTo(State::Suspended);
        return;
    }
    applyLine(*m_ownLine);
    if (const std::optional<int> lineError = driveModemLines())
        fail(*lineError);
    // Queued before the reader starts, so that no byte can come before it.
    queueEvent({Event::Kind::Opened, {}, 0});
    moveTo(State::Reading);
}

void SerialPort::applyLine(const termios &options)
{
    // tcsetattr() succeeds when any one of the settings took, so read them back.
    int result = 0;
    termios applied{};
    if (setAttributes(m_fd.get(), TCSANOW, options) < 0)
        result = errno;
    else if (tcgetattr(m_fd.get(), &applied) < 0)
        result = errno;
    else if (!SerialLineSettings::sameLine(options, applied))
        result = EINVAL;
    if (result != 0)
        systemLog(QStringLiteral("Unable to set options on %1: %2").arg(m_name).arg(result));
}

std::optional<int> SerialPort::driveModemLines()
{
    // ptys and emulated nodes have no modem lines and answer ENOTTY or EINVAL, which
    // leaves nothing to drive.
    std::optional<int> lineError;
    for (const auto &[line, on] : {std::pair{TIOCM_RTS, m_rts}, std::pair{TIOCM_DTR, m_dtr}}) {
        int bits = line;
        if (ioctl(m_fd.get(), on ? TIOCMBIS : TIOCMBIC, &bits) < 0 && errno != ENOTTY &&
            errno != EINVAL && !lineError)
            lineError = errno;
    }
    return lineError;
}

void SerialPort::setBaudRate(int baud)
{
    SerialLineSettings wanted = m_settings;
    wanted.setBaudRate(baud);
    if (m_state == State::Closed) {
        m_settings = wanted;
        return;
    }
    if (const int refused = wanted.refusal()) {
        reportError(SerialPortError(refused, m_path));
        return;
    }
    m_settings = wanted;
    // Only the rate: the other settings wait for the next open.
    SerialLineSettings::setSpeed(*m_ownLine, baud);
    if (m_state == State::Reading)
        applyLine(*m_ownLine);
}

bool SerialPort::close()
{
    if (m_state == State::Closed || m_state == State::Closing)
        return true;

    // While an upload uses the device, its line is avrdude's: closing our descriptor
    // must not flush, reconfigure or restore it under avrdude.
    const State before = m_state;
    const bool ownLine = before == State::Reading;
    moveTo(State::Closing);
    // What the reader read goes out now: the delegate may be cleared once close() returns.
    deliverQueuedEvents();

    if (ownLine) {
        tcflush(m_fd.get(), TCOFLUSH);
        // With RTS/CTS on and CTS low, draining would wait forever.
        if (termios current{}; tcgetattr(m_fd.get(), &current) == 0) {
            current.c_cflag &= ~CRTSCTS;
            setAttributes(m_fd.get(), TCSANOW, current);
        }
        // A device that is gone has nothing left to restore: closing must still succeed.
        if (setAttributes(m_fd.get(), TCSADRAIN, *m_savedLine) < 0 &&
            !SerialPortError::meansDeviceGone(errno)) {
            const int error = errno;
            // Still open: the reader goes on as before.
            moveTo(before);
            reportError(SerialPortError(error, m_path));
            return false;
        }
    }

    m_savedLine.reset();
    m_ownLine.reset();
    m_wake.reset();
    // Linux releases the descriptor (and with it the lock) even when close() fails.
    const bool closed = ::close(m_fd.release()) == 0;
    const int error = errno;
    moveTo(State::Closed);
    if (!closed && error != EINTR)
        reportError(SerialPortError(error, m_path));
    if (m_delegate)
        m_delegate->serialPortWasClosed(this);
    return true;
}

void SerialPort::suspendReading()
{
    if (m_suspensions++ > 0)
        return;
    switch (m_state) {
    case State::Closed:
        m_lineBeforeSuspension = lineOf(m_path);
        break;
    case State::Reading:
        m_lineBeforeSuspension = std::make_unique<termios>(*m_savedLine);
        moveTo(State::Suspended);
        break;
    case State::Suspended:
    case State::Closing:
        break;
    }
}

void SerialPort::resumeReading()
{
    if (m_suspensions == 0 || --m_suspensions > 0)
        return;
    m_lineBeforeSuspension.reset();
    if (m_state != State::Suspended)
        return;
    // The other program left the line at its own settings (avrdude's baud rate, say),
    // and what the board said to it is not ours.
    tcflush(m_fd.get(), TCIFLUSH);
    applyLine(*m_ownLine);
    if (const std::optional<int> lineError = driveModemLines())
        reportError(SerialPortError(*lineError, m_path));
    moveTo(State::Reading);
}

void SerialPort::handleRemovalFromSystem()
{
    close();
    if (m_delegate)
        m_delegate->serialPortWasRemovedFromSystem(this);
}

void SerialPort::queueEvent(Event event)
{
    const std::lock_guard lock(m_inboxMutex);
    m_inbox.push_back(std::move(event));
    if (m_deliveryPosted)
        return;
    m_deliveryPosted = true;
    QMetaObject::invokeMethod(
        this, [this] { deliverQueuedEvents(); }, Qt::QueuedConnection);
}

void SerialPort::deliverQueuedEvents()
{
    // One at a time: a delegate that closes the port from its handler gets the rest
    // delivered by that close(), still in order.
    while (true) {
        Event event;
        {
            const std::lock_guard lock(m_inboxMutex);
            if (m_inbox.empty()) {
                m_deliveryPosted = false;
                return;
            }
            event = std::move(m_inbox.front());
            m_inbox.pop_front();
        }
        if (!m_delegate)
            continue;
        switch (event.kind) {
        case Event::Kind::Opened:
            m_delegate->serialPortWasOpened(this);
            break;
        case Event::Kind::Data:
            m_delegate->serialPortDidReceiveData(this, event.data);
            break;
        case Event::Kind::Error:
            reportError(SerialPortError(event.error, m_path));
            break;
        }
    }
}

void SerialPort::reportError(const SerialPortError &error)
{
    if (m_delegate)
        m_delegate->serialPortDidEncounterError(this, error);
}
