#include "serialport.h"

#include "serialportdelegate.h"
#include "systemlog.h"

#include <QMetaObject>

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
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

bool setNonBlocking(int fd, bool on)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    return fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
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

} // namespace

// The background half of an open port: waits on the device and on a wake-up eventfd,
// and hands every read to the main thread. It never touches the port's state itself.
struct SerialPort::Reader
{
    Reader(SerialPort *port, int fd, quint64 session) : m_port(port), m_fd(fd), m_session(session)
    {
        m_wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }
    ~Reader() { stop(); }

    bool start()
    {
        if (!m_wake)
            return false;
        m_thread = std::thread([this] { run(); });
        // Named so that it can be told apart in top, gdb and the tests.
        pthread_setname_np(m_thread.native_handle(), "serial reader");
        return true;
    }

    // Asks the thread to end; a poll() in progress returns at once.
    void requestStop()
    {
        m_stopping.store(true);
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof one);
    }

    void stop()
    {
        requestStop();
        if (m_thread.joinable())
            m_thread.join();
    }

    void run()
    {
        std::array<pollfd, 2> fds{{{m_fd, POLLIN, 0}, {m_wake.get(), POLLIN, 0}}};
        std::array<char, kReadChunk> buffer{};
        while (!m_stopping.load()) {
            const int ready = poll(fds.data(), fds.size(), kPollStepMs);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                post(errno);
                return;
            }
            if (fds[1].revents != 0 || m_stopping.load())
                return;
            const short events = fds[0].revents;
            if (events & POLLNVAL)
                return;
            if (events & POLLIN) {
                const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
                if (n > 0) {
                    post(QByteArray(buffer.data(), n));
                    continue;
                }
                // A hung-up terminal reads as end of file; a pty whose master has
                // closed answers EIO. Either way the device is gone: polling on would
                // spin, and the port list's departure handling closes the port.
                if (n == 0 || deviceIsGone(errno))
                    return;
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                post(errno);
                return;
            }
            if (events & (POLLHUP | POLLERR))
                return;
        }
    }

    void post(QByteArray data)
    {
        SerialPort *port = m_port;
        const quint64 session = m_session;
        QMetaObject::invokeMethod(
            port, [port, session, data] { port->deliverData(session, data); },
            Qt::QueuedConnection);
    }

    void post(int error)
    {
        SerialPort *port = m_port;
        const quint64 session = m_session;
        QMetaObject::invokeMethod(
            port,
            [port, session, error] {
                if (port->m_session == session && port->isOpen())
                    port->reportError(SerialPortError(error, port->m_path));
            },
            Qt::QueuedConnection);
    }

    SerialPort *const m_port;
    const int m_fd;
    const quint64 m_session;
    FileDescriptor m_wake;
    std::atomic<bool> m_stopping{false};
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

bool SerialPort::isOpen() const
{
    return m_fd >= 0;
}

void SerialPort::open()
{
    if (isOpen())
        return;

    auto fail = [this](int error) {
        QMetaObject::invokeMethod(
            this, [this, error] { reportError(SerialPortError(error, m_path)); },
            Qt::QueuedConnection);
    };

    const std::optional<speed_t> speed = speedFor(m_baudRate);
    if (!speed)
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
    // O_NONBLOCK was only so that opening cannot hang on a modem's carrier line.
    if (!setNonBlocking(fd.get(), false))
        return fail(errno);

    termios saved{};
    if (tcgetattr(fd.get(), &saved) < 0)
        return fail(errno);

    termios options = saved;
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
    cfsetispeed(&options, *speed);
    cfsetospeed(&options, *speed);

    // While an upload's avrdude is using the device the line is left as it set it; the
    // port's own settings are applied when the upload has finished.
    std::optional<int> lineError;
    if (m_suspensions == 0)
        lineError = applyOwnSettings(fd.get(), options);

    ++m_session;
    if (m_suspensions == 0) {
        auto reader = std::make_unique<Reader>(this, fd.get(), m_session);
        if (!reader->start()) {
            const int error = errno;
            tcsetattr(fd.get(), TCSANOW, &saved);
            return fail(error);
        }
        m_reader = std::move(reader);
    }
    m_savedAttributes = std::make_unique<termios>(saved);
    m_ownAttributes = std::make_unique<termios>(options);
    m_fd = fd.release();

    if (lineError)
        fail(*lineError);
    QMetaObject::invokeMethod(
        this,
        [this, session = m_session] {
            if (m_session == session && isOpen() && m_delegate)
                m_delegate->serialPortWasOpened(this);
        },
        Qt::QueuedConnection);
}

std::optional<int> SerialPort::applyOwnSettings(int fd, const termios &options)
{
    // tcsetattr() succeeds when any one of the settings took, so read them back.
    int result = 0;
    termios applied{};
    if (setAttributes(fd, TCSANOW, options) < 0)
        result = errno;
    else if (tcgetattr(fd, &applied) < 0)
        result = errno;
    else if (!sameLineSettings(options, applied))
        result = EINVAL;
    if (result != 0)
        systemLog(QStringLiteral("Unable to set options on %1: %2").arg(m_name).arg(result));

    // RTS first, then DTR. ptys and emulated nodes have no modem lines and answer
    // ENOTTY or EINVAL, which leaves nothing to drive.
    std::optional<int> lineError;
    for (const auto &[line, on] : {std::pair{TIOCM_RTS, m_rts}, std::pair{TIOCM_DTR, m_dtr}}) {
        int bits = line;
        if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) < 0 && errno != ENOTTY &&
            errno != EINVAL && !lineError)
            lineError = errno;
    }
    return lineError;
}

bool SerialPort::close()
{
    if (!isOpen())
        return true;

    // A reader left waiting inside read() (another program took the byte that poll()
    // saw) returns EAGAIN once the attributes change below, instead of holding close()
    // until the next byte arrives.
    if (m_reader)
        m_reader->requestStop();
    setNonBlocking(m_fd, true);

    // While an upload uses the device, its line is avrdude's: closing our descriptor
    // must not flush, reconfigure or restore it under avrdude.
    const bool ownLine = m_suspensions == 0;
    if (ownLine)
        tcflush(m_fd, TCOFLUSH);
    termios current{};
    if (ownLine && tcgetattr(m_fd, &current) == 0) {
        // With RTS/CTS on and CTS low, draining would wait forever.
        current.c_cflag &= ~CRTSCTS;
        tcsetattr(m_fd, TCSANOW, &current);
    }
    if (m_reader)
        m_reader->stop();

    if (ownLine && setAttributes(m_fd, TCSADRAIN, *m_savedAttributes) < 0 &&
        !deviceIsGone(errno)) {
        const int error = errno;
        // Still open: the reader goes on as before.
        setNonBlocking(m_fd, false);
        m_reader.reset();
        if (m_suspensions == 0) {
            auto reader = std::make_unique<Reader>(this, m_fd, m_session);
            if (reader->start())
                m_reader = std::move(reader);
        }
        reportError(SerialPortError(error, m_path));
        return false;
    }

    m_reader.reset();
    m_savedAttributes.reset();
    m_ownAttributes.reset();
    ++m_session; // what the reader handed over and is still queued is dropped
    const int fd = std::exchange(m_fd, -1);
    // Linux releases the descriptor (and with it the lock) even when close() fails.
    const bool closed = ::close(fd) == 0;
    const int error = errno;
    if (!closed && error != EINTR)
        reportError(SerialPortError(error, m_path));
    if (m_delegate)
        m_delegate->serialPortWasClosed(this);
    return true;
}

void SerialPort::suspendReading()
{
    if (m_suspensions++ > 0 || !m_reader)
        return;
    m_reader->stop();
    m_reader.reset();
}

void SerialPort::resumeReading()
{
    if (m_suspensions == 0 || --m_suspensions > 0 || !isOpen())
        return;
    // The other program left the line at its own settings (avrdude's baud rate, say),
    // and what the board said to it is not ours.
    tcflush(m_fd, TCIFLUSH);
    if (const std::optional<int> lineError = applyOwnSettings(m_fd, *m_ownAttributes))
        reportError(SerialPortError(*lineError, m_path));
    auto reader = std::make_unique<Reader>(this, m_fd, m_session);
    if (!reader->start()) {
        reportError(SerialPortError(errno, m_path));
        return;
    }
    m_reader = std::move(reader);
}

void SerialPort::handleRemovalFromSystem()
{
    close();
    if (m_delegate)
        m_delegate->serialPortWasRemovedFromSystem(this);
}

void SerialPort::deliverData(quint64 session, const QByteArray &data)
{
    if (m_session == session && isOpen() && m_delegate)
        m_delegate->serialPortDidReceiveData(this, data);
}

void SerialPort::reportError(const SerialPortError &error)
{
    if (m_delegate)
        m_delegate->serialPortDidEncounterError(this, error);
}
