#include "serialportreader.h"

#include "serialporterror.h"

#include <array>
#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr int kPollStepMs = 100;
constexpr std::size_t kReadChunk = 1024;
// After a read that found nothing (another program on the tty took the bytes, or holds
// the line's read lock), so that poll() reporting input that is not ours cannot spin.
constexpr int kEmptyReadPauseMs = 5;

} // namespace

SerialPortReader::SerialPortReader(int fd, int wake, DataRead dataRead, Failed failed)
    : m_fd(fd), m_wake(wake), m_dataRead(std::move(dataRead)), m_failed(std::move(failed))
{
}

SerialPortReader::~SerialPortReader()
{
    stop();
}

void SerialPortReader::start()
{
    m_thread = std::thread([this] { run(); });
    // Named so that it can be told apart in top, gdb and the tests.
    pthread_setname_np(m_thread.native_handle(), "serial reader");
}

void SerialPortReader::stop()
{
    if (!m_thread.joinable())
        return;
    // The thread waits only in poll(), never inside read() (the descriptor is
    // non-blocking), so the eventfd reaches it within one step.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    m_thread.join();
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = ::read(m_wake, &count, sizeof count);
}

void SerialPortReader::run()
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
            m_dataRead(QByteArray(buffer.data(), n));
            continue;
        }
        // A hung-up terminal reads as end of file; a pty whose master has closed answers
        // EIO. Either way the device is gone: polling on would spin, and the port list's
        // departure handling closes the port.
        if (n == 0 || SerialPortError::meansDeviceGone(errno))
            return;
        // EAGAIN: another reader on the tty took what poll() saw, or is inside read() and
        // holds the line's read lock until it has its bytes.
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
bool SerialPortReader::failed(int error)
{
    const auto now = std::chrono::steady_clock::now();
    if (!m_lastReport || now - *m_lastReport >= std::chrono::seconds(1)) {
        m_lastReport = now;
        m_failed(error);
    }
    return pause(kPollStepMs);
}

// Waits on the wake-up eventfd alone. False: told to stop.
bool SerialPortReader::pause(int ms)
{
    pollfd wake{m_wake, POLLIN, 0};
    return poll(&wake, 1, ms) <= 0 || wake.revents == 0;
}
