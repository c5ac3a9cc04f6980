#pragma once

#include <QByteArray>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

// The background half of an open port: one thread, named "serial reader", that waits on
// the device and on a wake-up eventfd and hands every read and every error to its
// handlers, on that thread. Neither descriptor is its own: whoever makes it keeps both
// open until it has stopped, the device's non-blocking.
//
// It waits only in poll(), in steps of at most 100 ms, never inside read(): another
// program reading the same tty cannot keep it there, so a stop reaches it within one
// step. Each read takes at most 1024 bytes. A failed read or wait is one error (at most
// one a second while it repeats) and is retried one poll step later; EINTR and EAGAIN
// are retried silently. A device that went away (EIO, ENXIO, ENODEV, end of file) ends
// the thread quietly.
//
// Made, started and stopped on one thread (the port's); the handlers run on the reader's.
class SerialPortReader
{
public:
    using DataRead = std::function<void(QByteArray bytes)>;
    using Failed = std::function<void(int error)>;

    SerialPortReader(int fd, int wake, DataRead dataRead, Failed failed);
    ~SerialPortReader(); // stops it
    SerialPortReader(const SerialPortReader &) = delete;
    SerialPortReader &operator=(const SerialPortReader &) = delete;

    // Throws std::system_error when no thread can be had.
    void start();
    // Wakes the thread, joins it and takes the wake-up back off the eventfd, so that the
    // next reader on it starts unwoken.
    void stop();

private:
    void run();
    bool failed(int error);
    bool pause(int ms);

    const int m_fd;
    const int m_wake;
    const DataRead m_dataRead;
    const Failed m_failed;
    std::optional<std::chrono::steady_clock::time_point> m_lastReport;
    std::thread m_thread;
};
