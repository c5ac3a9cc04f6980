// Preloaded into tst_slowclose: a driver whose close() waits for output that does not
// drain, and a serial driver's closing wait, neither of which a pty has.
//   closestall_arm(path, ms)   the next close() of a descriptor on path waits until
//                              closestall_release() or ms have passed
//   closestall_state()         0 not armed or not yet closing, 1 inside close(), 2 closed
//   closestall_fakeSerial(cw)  TIOCGSERIAL answers with closing wait cw (-1: as the driver)
//   closestall_closingWaitSet() the closing wait last given to TIOCSSERIAL, -1 none
// Every other call goes to the C library unchanged.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

std::mutex g_mutex;
std::string g_path; // armed while not empty
int g_stallMs = 0;
std::atomic<bool> g_released{false};
std::atomic<int> g_state{0};
std::atomic<int> g_fakeClosingWait{-1};
std::atomic<int> g_closingWaitSet{-1};

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The armed path's stall, taken by the first close() of a descriptor on it.
int takeStall(int fd)
{
    const std::lock_guard lock(g_mutex);
    if (g_path.empty())
        return -1;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX] = {};
    if (readlink(link, target, sizeof target - 1) < 0 || g_path != target)
        return -1;
    g_path.clear();
    return g_stallMs;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void closestall_arm(const char *path, int ms)
{
    const std::lock_guard lock(g_mutex);
    g_path = path;
    g_stallMs = ms;
    g_released = false;
    g_state = 0;
}

__attribute__((visibility("default"))) void closestall_release()
{
    g_released = true;
}

__attribute__((visibility("default"))) int closestall_state()
{
    return g_state.load();
}

__attribute__((visibility("default"))) void closestall_fakeSerial(int closingWait)
{
    g_fakeClosingWait = closingWait;
    g_closingWaitSet = -1;
}

__attribute__((visibility("default"))) int closestall_closingWaitSet()
{
    return g_closingWaitSet.load();
}

__attribute__((visibility("default"))) int close(int fd)
{
    static const auto real = next<int (*)(int)>("close");
    const int stall = takeStall(fd);
    if (stall < 0)
        return real(fd);
    g_state = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall);
    while (!g_released && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int result = real(fd);
    g_state = 2;
    return result;
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...)
{
    static const auto real = next<int (*)(int, unsigned long, void *)>("ioctl");
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    const int fake = g_fakeClosingWait.load();
    if (fake >= 0 && request == TIOCGSERIAL) {
        serial_struct serial{};
        serial.closing_wait = static_cast<unsigned short>(fake);
        std::memcpy(argument, &serial, sizeof serial);
        return 0;
    }
    if (fake >= 0 && request == TIOCSSERIAL) {
        g_closingWaitSet = static_cast<const serial_struct *>(argument)->closing_wait;
        return 0;
    }
    return real(fd, request, argument);
}
}
