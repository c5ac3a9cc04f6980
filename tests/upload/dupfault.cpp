// Preloaded into tst_boardhold and tst_holdloss: a process at its limit of open
// descriptors, for one call, which no test can make for that call alone.
//   dupfault_arm(path)   the next fcntl(F_DUPFD or F_DUPFD_CLOEXEC) of a descriptor on
//                        path fails with EMFILE
//   dupfault_refused()   how many were made to fail since the last arming
// Every other call goes to the C library unchanged.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::mutex g_mutex;
std::string g_path; // armed while not empty
std::atomic<int> g_refused{0};

// Whether this call is the armed one, which disarms it.
bool takeFault(int fd, int command)
{
    if (command != F_DUPFD && command != F_DUPFD_CLOEXEC)
        return false;
    const std::lock_guard lock(g_mutex);
    if (g_path.empty())
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX] = {};
    if (readlink(link, target, sizeof target - 1) < 0 || g_path != target)
        return false;
    g_path.clear();
    ++g_refused;
    return true;
}

using Fcntl = int (*)(int, int, void *);

int forward(bool large, int fd, int command, void *argument)
{
    static const auto plain = reinterpret_cast<Fcntl>(dlsym(RTLD_NEXT, "fcntl"));
    static const auto wide = reinterpret_cast<Fcntl>(dlsym(RTLD_NEXT, "fcntl64"));
    if (takeFault(fd, command)) {
        errno = EMFILE;
        return -1;
    }
    return (large && wide ? wide : plain)(fd, command, argument);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void dupfault_arm(const char *path)
{
    const std::lock_guard lock(g_mutex);
    g_path = path;
    g_refused = 0;
}

__attribute__((visibility("default"))) int dupfault_refused()
{
    return g_refused.load();
}

// Every command's third argument, if any, is one word: an int or a pointer.
__attribute__((visibility("default"))) int fcntl(int fd, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    return forward(false, fd, command, argument);
}

__attribute__((visibility("default"))) int fcntl64(int fd, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    return forward(true, fd, command, argument);
}
}
