#include "serialport.h"

#include "backgroundwork.h"
#include "lineownership.h"
#include "serialportdelegate.h"
#include "serialportreader.h"
#include "systemlog.h"

#include <QElapsedTimer>
#include <QMetaObject>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <linux/serial.h>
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

// A USB-serial driver's close waits up to its closing wait (30 s by default) for output
// that may never drain; none is wanted. Only serial drivers take this, and changing it
// may need privileges: where it fails, the close off the main thread is what guards.
void dropClosingWait(int fd)
{
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) < 0 || serial.closing_wait == ASYNC_CLOSING_WAIT_NONE)
        return;
    serial.closing_wait = ASYNC_CLOSING_WAIT_NONE;
    ioctl(fd, TIOCSSERIAL, &serial);
}

// Worth a line in the log: what the user sees as a pause.
constexpr qint64 slowMilliseconds = 500;

void logIfSlow(const char *what, const QString &name, const QElapsedTimer &clock)
{
    if (const qint64 ms = clock.elapsed(); ms >= slowMilliseconds)
        systemLog(QStringLiteral("%1 %2 took %3 ms").arg(QLatin1String(what), name).arg(ms));
}

// The descriptor is closed on a thread of its own, which only the process's end waits
// for: the driver may still wait for output, and the window must not. The lock is let go first, so
// the port (or avrdude) can be opened again at once, unless another holder shares it.
void closeInBackground(UniqueFd fd, const QString &name, bool unlock)
{
    if (unlock)
        flock(fd.get(), LOCK_UN);
    BackgroundWork::run([raw = fd.release(), name] {
        QElapsedTimer clock;
        clock.start();
        // Linux releases the descriptor even when close() fails; EINTR is no failure.
        if (::close(raw) < 0 && errno != EINTR)
            systemLog(QStringLiteral("Closing %1 failed: %2").arg(name).arg(errno));
        logIfSlow("Closing", name, clock);
    });
}

} // namespace

SerialPort::SerialPort(const QString &name, const QString &path, QObject *parent)
    : QObject(parent), m_name(name), m_path(path), m_line(std::make_unique<LineOwnership>())
{
}

SerialPort::~SerialPort()
{
    // Whoever set the delegate may be gone already; the device must still be put back.
    m_delegate = nullptr;
    close();
    // close() ends it; whatever state a fault left, no reader outlives what it writes to.
    stopReader();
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

    QElapsedTimer clock;
    clock.start();
    UniqueFd fd(
        ::open(m_path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    logIfSlow("Opening", m_name, clock);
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
    // waits only in poll(), where a stop request reaches it.

    termios found{};
    if (tcgetattr(fd.get(), &found) < 0)
        return fail(errno);
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake)
        return fail(errno);
    dropClosingWait(fd.get());

    m_fd = std::move(fd);
    m_wake = std::move(wake);
    const std::optional<termios> own = m_line->onOpen(found, m_settings);
    if (!own) {
        queueEvent({Event::Kind::Opened, {}, 0});
        moveTo(State::Suspended);
        return;
    }
    applyLine(*own);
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
    if (const std::optional<termios> own = m_line->onSpeed(baud))
        applyLine(*own);
}

bool SerialPort::close()
{
    if (m_state == State::Closed || m_state == State::Closing)
        return true;

    moveTo(State::Closing);
    // What the reader read goes out now: the delegate may be cleared once close() returns.
    deliverQueuedEvents();

    // While an upload uses the device there is nothing to restore: its line is avrdude's,
    // and closing our descriptor must not flush or reconfigure it under avrdude.
    bool restored = true;
    if (const std::optional<termios> restore = m_line->toRestore()) {
        // Output still queued is dropped, not waited for: with RTS/CTS on and CTS low,
        // or a line that does not drain, the wait would have no end.
        tcflush(m_fd.get(), TCOFLUSH);
        // Best effort, as ModemManager does: a port that cannot be closed until the board
        // is unplugged is worse than a line left at our settings. A device that is gone
        // has nothing left to restore and is no fault.
        if (setAttributes(m_fd.get(), TCSANOW, *restore) < 0 &&
            !SerialPortError::meansDeviceGone(errno)) {
            systemLog(
                QStringLiteral("Unable to restore the line of %1: %2").arg(m_name).arg(errno));
            restored = false;
        }
    }

    m_line->onClose();
    m_wake.reset();
    closeInBackground(std::move(m_fd), m_name, !std::exchange(m_openFileShared, false));
    moveTo(State::Closed);
    if (m_delegate)
        m_delegate->serialPortWasClosed(this);
    return restored;
}

UniqueFd SerialPort::shareOpenFile()
{
    if (m_state == State::Closed || m_state == State::Closing)
        return {};
    UniqueFd shared(fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0));
    if (shared)
        m_openFileShared = true;
    return shared;
}

void SerialPort::suspendReading()
{
    m_line->onSuspend();
    if (m_state == State::Reading)
        moveTo(State::Suspended);
}

void SerialPort::resumeReading()
{
    const std::optional<termios> own = m_line->onResume();
    if (!own || m_state != State::Suspended)
        return;
    // The other program left the line at its own settings (avrdude's baud rate, say),
    // and what the board said to it is not ours.
    tcflush(m_fd.get(), TCIFLUSH);
    applyLine(*own);
    if (const std::optional<int> lineError = driveModemLines())
        reportError(SerialPortError(*lineError, m_path));
    moveTo(State::Reading);
}

bool SerialPort::isReadingSuspended() const
{
    return m_line->isSuspended();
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
