// Preloaded into tst_readfault: makes the port's reader thread (the thread named
// "serial reader") meet the faults no pty can be made to produce: a read() or poll()
// that fails with a chosen errno, or a poll() that reports POLLNVAL. Every other call,
// and every call on another thread, goes to the C library unchanged.
//
// The test arms it through readfault_arm(), found with dlsym():
//   what   0 nothing, 1 read() fails, 2 poll() fails, 3 poll() reports POLLNVAL
//   error  the errno for 1 and 2
//   times  how many calls to fail; -1 for every call until armed anew
// readfault_injected() tells how many calls were made to fail since the last arming.
// Apart from those, on any thread:
//   readfault_refuseLineSets(error)  every tcsetattr() fails with error; 0 ends it
//   readfault_slowReads(ms)          every read() on the reader thread first waits ms
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::atomic<int> g_what{0};
std::atomic<int> g_error{0};
std::atomic<int> g_remaining{0};
std::atomic<int> g_injected{0};
std::atomic<int> g_lineSetError{0};
std::atomic<int> g_readWaitMs{0};

bool onReaderThread()
{
    char name[16] = {};
    return pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
           std::strcmp(name, "serial reader") == 0;
}

// Whether this call is one to fail.
bool strikes(int what)
{
    if (g_what.load() != what || !onReaderThread())
        return false;
    int remaining = g_remaining.load();
    do {
        if (remaining == 0)
            return false;
    } while (remaining > 0 && !g_remaining.compare_exchange_weak(remaining, remaining - 1));
    g_injected.fetch_add(1);
    return true;
}

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void readfault_arm(int what, int error, int times)
{
    g_what.store(0);
    g_error.store(error);
    g_remaining.store(times);
    g_injected.store(0);
    g_what.store(what);
}

__attribute__((visibility("default"))) int readfault_injected()
{
    return g_injected.load();
}

__attribute__((visibility("default"))) void readfault_refuseLineSets(int error)
{
    g_lineSetError.store(error);
}

__attribute__((visibility("default"))) void readfault_slowReads(int ms)
{
    g_readWaitMs.store(ms);
}

__attribute__((visibility("default"))) int tcsetattr(int fd, int when, const termios *line)
{
    static const auto real = next<int (*)(int, int, const termios *)>("tcsetattr");
    if (const int error = g_lineSetError.load()) {
        errno = error;
        return -1;
    }
    return real(fd, when, line);
}

__attribute__((visibility("default"))) ssize_t read(int fd, void *buffer, size_t size)
{
    static const auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    if (const int ms = g_readWaitMs.load(); ms > 0 && onReaderThread())
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (strikes(1)) {
        errno = g_error.load();
        return -1;
    }
    return real(fd, buffer, size);
}

// What a fortified build calls instead of read().
__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void *buffer, size_t size, size_t)
{
    return read(fd, buffer, size);
}

__attribute__((visibility("default"))) int poll(pollfd *fds, nfds_t count, int timeout)
{
    static const auto real = next<int (*)(pollfd *, nfds_t, int)>("poll");
    // Only the reader's wait on the device and its wake-up; its pause after a fault
    // waits on the wake-up alone and is left as it is.
    if (count == 2 && strikes(2)) {
        errno = g_error.load();
        return -1;
    }
    if (count == 2 && strikes(3)) {
        fds[0].revents = POLLNVAL;
        fds[1].revents = 0;
        return 1;
    }
    return real(fds, count, timeout);
}

// What a fortified build calls instead of poll().
__attribute__((visibility("default"))) int __poll_chk(pollfd *fds, nfds_t count, int timeout,
                                                      size_t)
{
    return poll(fds, count, timeout);
}
}
