#pragma once

#include <QByteArray>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

// The background half of an open port: one thread, named "serial reader", that waits on
// the device and a wake-up eventfd. It waits only in poll(), in steps of at most 100 ms,
// never inside read(): another program reading the same tty cannot keep it there, so a
// stop reaches it within one step. Made, started and stopped on the port's thread.
class SerialPortReader
{
public:
    // On the reader's thread: 1 to 1024 bytes per read.
    using DataRead = std::function<void(QByteArray bytes)>;
    // On the reader's thread: a failed read or wait, at most one a second while it
    // repeats, retried a poll step later. EINTR and EAGAIN are retried silently; a
    // device gone (EIO, ENXIO, ENODEV, end of file) ends the thread quietly.
    using Failed = std::function<void(int error)>;

    // Neither descriptor is owned: both stay open, the device non-blocking, until stop().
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
