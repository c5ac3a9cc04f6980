#pragma once

// Another program reading the tty that the port has open (a serial monitor,
// ModemManager's probe), and the race in which it takes a byte that the port's reader
// went to read. Shared by the port's tests and the upload through the window.

#include "readerprobe.h"
#include "uniquefd.h"

#include <QDeadlineTimer>
#include <QString>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// Waits for a condition without running the event loop, so that what the port queued
// for the main thread stays queued.
inline bool holdsSoon(const std::function<bool()> &condition, int ms = 10000)
{
    const QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(1);
    }
    return true;
}

// The other program, on a thread and a descriptor of its own.
//   Polling: waits in poll() and takes what is there, never waiting inside read().
//   InRead:  waits inside a blocking read(), as cat does. While it waits there it holds
//            the line's read lock: any other reader that enters read() meanwhile waits
//            for that lock.
// The board's writer is what frees an InRead reader at the end: it takes a byte.
class OtherReader
{
public:
    enum class Kind { Polling, InRead };

    OtherReader(const QString &path, Kind kind, std::function<void()> boardWrites)
        : m_kind(kind), m_boardWrites(std::move(boardWrites))
    {
        const int flags = O_RDWR | O_NOCTTY | O_CLOEXEC | (kind == Kind::Polling ? O_NONBLOCK : 0);
        m_fd.reset(::open(path.toLocal8Bit().constData(), flags));
        if (!m_fd)
            qFatal("open %s: %s", qPrintable(path), std::strerror(errno));
        m_thread = std::thread([this] { run(); });
        if (!holdsSoon([this] { return m_tid.load() != 0; }))
            qFatal("the other reader did not start");
    }
    ~OtherReader() { stop(); }
    OtherReader(const OtherReader &) = delete;
    OtherReader &operator=(const OtherReader &) = delete;

    Kind kind() const { return m_kind; }
    int reads() const { return m_taken.load(); }
    bool waitsInRead() const
    {
        return blockedInRead(QStringLiteral("/proc/self/task/%1").arg(m_tid.load()));
    }

    void stop()
    {
        m_stop.store(true);
        while (!m_finished.load()) {
            if (m_kind == Kind::InRead)
                m_boardWrites();
            QThread::msleep(10);
        }
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run()
    {
        m_tid.store(::gettid());
        char buffer[64];
        pollfd p{m_fd.get(), POLLIN, 0};
        while (!m_stop.load()) {
            if (m_kind == Kind::Polling && poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::read(m_fd.get(), buffer, sizeof buffer);
            if (n > 0)
                m_taken.fetch_add(1);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                break;
        }
        m_finished.store(true);
    }

    const Kind m_kind;
    const std::function<void()> m_boardWrites;
    UniqueFd m_fd;
    std::atomic<pid_t> m_tid{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::atomic<int> m_taken{0};
    std::thread m_thread;
};

// The board writes one byte at a time until the other reader takes one that the port's
// reader (its task directory) had gone to read: the port's reader entered read() for it,
// and found it gone, or still waits inside. An InRead reader is back inside read() first,
// so that it holds the read lock again. False if that never came about. Bounded by time,
// not by a count of tries: on a loaded machine (a package build running its tests in
// parallel) the port's reader may win a thousand races in a row.
inline bool otherReaderTakesAByteOursWentFor(const OtherReader &other, const QString &ours,
                                             const std::function<void()> &boardWrites)
{
    const QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
        if (other.kind() == OtherReader::Kind::InRead &&
            !holdsSoon([&] { return other.waitsInRead(); }))
            return false;
        const qint64 oursRead = bytesReadBy(ours);
        const qint64 oursCalls = readCallsBy(ours);
        const int taken = other.reads();
        boardWrites();
        if (!holdsSoon([&] { return other.reads() > taken || bytesReadBy(ours) > oursRead; }))
            return false;
        if (bytesReadBy(ours) > oursRead)
            continue; // the port's reader got it: no race this time
        const bool oursWent =
            holdsSoon([&] { return readCallsBy(ours) > oursCalls || blockedInRead(ours); }, 10);
        if (!oursWent)
            continue; // the other took it before the port's poll() came back
        if (other.kind() == OtherReader::Kind::Polling ||
            holdsSoon([&] { return other.waitsInRead(); }, 1000))
            return true;
    }
    return false;
}

// Writes a byte as the board after a while unless cancelled first: frees a reader that
// sleeps in read() for good, so that a hang shows as a failed bound, not a test timeout.
class LateByte
{
public:
    LateByte(std::function<void()> boardWrites, int ms) : m_boardWrites(std::move(boardWrites))
    {
        m_thread = std::thread([this, ms] {
            std::unique_lock lock(m_mutex);
            if (!m_cancelled.wait_for(lock, std::chrono::milliseconds(ms),
                                      [this] { return m_done; }))
                m_boardWrites();
        });
    }
    ~LateByte()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cancelled.notify_one();
        m_thread.join();
    }
    LateByte(const LateByte &) = delete;
    LateByte &operator=(const LateByte &) = delete;

private:
    const std::function<void()> m_boardWrites;
    std::mutex m_mutex;
    std::condition_variable m_cancelled;
    bool m_done = false;
    std::thread m_thread;
};
