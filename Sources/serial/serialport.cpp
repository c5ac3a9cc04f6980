#include "serialport.h"

#include "serialportdelegate.h"
#include "systemlog.h"

#include <QMetaObject>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kPollStepMs = 100;
constexpr std::size_t kReadChunk = 1024;
// After a read that found nothing (another program on the tty took the bytes, or holds
// the line's read lock), so that poll() reporting input that is not ours cannot spin.
constexpr int kEmptyReadPauseMs = 5;

std::optional<speed_t> speedFor(int baud)
{
    static constexpr std::array<std::pair<int, speed_t>, 30> speeds{{
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    }};
    for (const auto &[rate, speed] : speeds) {
        if (rate == baud)
            return speed;
    }
    return std::nullopt;
}

// The device is gone (unplugged, or the far end of a pty closed): nothing left to
// restore, so closing must still succeed.
bool deviceIsGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV;
}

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

// The settings that matter to the board, as tcsetattr() may apply only part of them.
bool sameLineSettings(const termios &wanted, const termios &actual)
{
    constexpr tcflag_t cflags = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CREAD | CLOCAL | HUPCL;
    constexpr tcflag_t lflags = ECHO | ICANON | ISIG | IEXTEN;
    return (wanted.c_cflag & cflags) == (actual.c_cflag & cflags) &&
           (wanted.c_lflag & lflags) == (actual.c_lflag & lflags) &&
           (wanted.c_oflag & OPOST) == (actual.c_oflag & OPOST) &&
           cfgetispeed(&wanted) == cfgetispeed(&actual) &&
           cfgetospeed(&wanted) == cfgetospeed(&actual) && wanted.c_cc[VMIN] == actual.c_cc[VMIN] &&
           wanted.c_cc[VTIME] == actual.c_cc[VTIME];
}

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// The line as it is now, read through a brief descriptor of our own, without the lock:
// another program may hold that. Opening raises DTR and RTS, and the last close drops
// them again when HUPCL is set, as any open of the device does.
std::unique_ptr<termios> lineOf(const QString &path)
{
    const FileDescriptor fd(
        ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    auto line = std::make_unique<termios>();
    if (!fd || tcgetattr(fd.get(), line.get()) < 0)
        return nullptr;
    return line;
}

} // namespace

// The background half of an open port: waits on the device and on the port's wake-up
// eventfd, and queues every read and every error for the main thread. It never touches
// the port's state.
struct SerialPort::Reader
{
    Reader(SerialPort *port, int fd, int wake) : m_port(port), m_fd(fd), m_wake(wake) {}
    ~Reader() { join(); }

    void start()
    {
        m_thread = std::thread([this] { run(); });
        // Named so that it can be told apart in top, gdb and the tests.
        pthread_setname_np(m_thread.native_handle(), "serial reader");
    }

    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    void run()
    {
        std::array<pollfd, 2> fds{{{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}}};
        std::array<char, kReadChunk> buffer{};
        while (true) {
            fds[0].revents = fds[1].revents = 0;
            if (poll(fds.data(), fds.size(), kPollStepMs) < 0) {
                if (errno != EINTR && !failed(errno))
                    return;
                continue;
            }
            if (fds[1].revents != 0)
                return;
            const short events = fds[0].revents;
            if (events & POLLNVAL) {
                if (!failed(EBADF))
                    return;
                continue;
            }
            // An error or hang-up is read too: the read tells which it is.
            if (!(events & (POLLIN | POLLERR | POLLHUP)))
                continue;
            const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
            if (n > 0) {
                m_port->queueEvent({Event::Kind::Data, QByteArray(buffer.data(), n), 0});
                continue;
            }
            // A hung-up terminal reads as end of file; a pty whose master has closed
            // answers EIO. Either way the device is gone: polling on would spin, and the
            // port list's departure handling closes the port.
            if (n == 0 || deviceIsGone(errno))
                return;
            // EAGAIN: another reader on the tty took what poll() saw, or is inside read()
            // and holds the line's read lock until it has its bytes.
            if (errno == EAGAIN) {
                if (!pause(kEmptyReadPauseMs))
                    return;
                continue;
            }
            if (errno != EINTR && !failed(errno))
                return;
        }
    }

    // Reports the error, unless one was reported less than a second ago (a fault that
    // repeats must not flood the log), then waits one poll step. False: told to stop.
    bool failed(int error)
    {
        const auto now = std::chrono::steady_clock::now();
        if (!m_lastReport || now - *m_lastReport >= std::chrono::seconds(1)) {
            m_lastReport = now;
            m_port->queueEvent({Event::Kind::Error, {}, error});
        }
        return pause(kPollStepMs);
    }

    // Waits on the wake-up eventfd alone. False: told to stop.
    bool pause(int ms)
    {
        pollfd wake{m_wake, POLLIN, 0};
        return poll(&wake, 1, ms) <= 0 || wake.revents == 0;
    }

    SerialPort *const m_port;
    const int m_fd;
    const int m_wake;
    std::optional<std::chrono::steady_clock::time_point> m_lastReport;
    std::thread m_thread;
};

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
    auto reader = std::make_unique<Reader>(this, m_fd, m_wake);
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
    // The reader waits only in poll(), never inside read() (the descriptor is
    // non-blocking), so the eventfd reaches it within one step.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    m_reader.reset();
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = ::read(m_wake, &count, sizeof count);
}

void SerialPort::open()
{
    if (m_state != State::Closed)
        return;

    auto fail = [this](int error) { queueEvent({Event::Kind::Error, {}, error}); };

    if (!speedFor(m_baudRate))
        return fail(EINVAL);

    FileDescriptor fd(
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
    FileDescriptor wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake)
        return fail(errno);

    // During an upload the line is avrdude's: what to put back is what it held before.
    const termios saved = m_lineBeforeSuspension ? *m_lineBeforeSuspension : found;
    m_savedLine = std::make_unique<termios>(saved);
    m_ownLine = std::make_unique<termios>(ownLineFrom(saved));
    m_fd = fd.release();
    m_wake = wake.release();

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

termios SerialPort::ownLineFrom(const termios &base) const
{
    termios options = base;
    cfmakeraw(&options);
    options.c_cc[VMIN] = 1;
    options.c_cc[VTIME] = 2; // tenths of a second between bytes
    options.c_cflag |= CREAD | CLOCAL | HUPCL;
    options.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    options.c_cflag |= CS8;
    if (m_parity != Parity::None)
        options.c_cflag |= PARENB;
    if (m_parity == Parity::Odd)
        options.c_cflag |= PARODD;
    if (m_stopBits > 1)
        options.c_cflag |= CSTOPB;
    if (m_echo)
        options.c_lflag |= ECHO;
    if (m_rtsCts)
        options.c_cflag |= CRTSCTS;
    const speed_t speed = speedFor(m_baudRate).value_or(B19200);
    cfsetispeed(&options, speed);
    cfsetospeed(&options, speed);
    return options;
}

void SerialPort::applyLine(const termios &options)
{
    // tcsetattr() succeeds when any one of the settings took, so read them back.
    int result = 0;
    termios applied{};
    if (setAttributes(m_fd, TCSANOW, options) < 0)
        result = errno;
    else if (tcgetattr(m_fd, &applied) < 0)
        result = errno;
    else if (!sameLineSettings(options, applied))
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
        if (ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bits) < 0 && errno != ENOTTY &&
            errno != EINVAL && !lineError)
            lineError = errno;
    }
    return lineError;
}

void SerialPort::setBaudRate(int baud)
{
    if (m_state == State::Closed) {
        m_baudRate = baud;
        return;
    }
    const std::optional<speed_t> speed = speedFor(baud);
    if (!speed) {
        reportError(SerialPortError(EINVAL, m_path));
        return;
    }
    m_baudRate = baud;
    cfsetispeed(m_ownLine.get(), *speed);
    cfsetospeed(m_ownLine.get(), *speed);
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
        tcflush(m_fd, TCOFLUSH);
        // With RTS/CTS on and CTS low, draining would wait forever.
        if (termios current{}; tcgetattr(m_fd, &current) == 0) {
            current.c_cflag &= ~CRTSCTS;
            setAttributes(m_fd, TCSANOW, current);
        }
        if (setAttributes(m_fd, TCSADRAIN, *m_savedLine) < 0 && !deviceIsGone(errno)) {
            const int error = errno;
            // Still open: the reader goes on as before.
            moveTo(before);
            reportError(SerialPortError(error, m_path));
            return false;
        }
    }

    m_savedLine.reset();
    m_ownLine.reset();
    ::close(std::exchange(m_wake, -1));
    const int fd = std::exchange(m_fd, -1);
    // Linux releases the descriptor (and with it the lock) even when close() fails.
    const bool closed = ::close(fd) == 0;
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
    tcflush(m_fd, TCIFLUSH);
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
