#pragma once

#include <QByteArray>

#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Another program looping on flock(LOCK_EX | LOCK_NB) on its own open of path for ms
// milliseconds; it exits 1 if it ever got the lock (kept for keepMs), 0 if not, 2 if it
// could not try. A fork: only calls that are safe there, in a process with threads.
inline pid_t flockContender(const QByteArray &path, int ms, int keepMs = 0)
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Another program shares none of our open files.
    ::close_range(3, ~0U, 0);
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        ::_exit(2);
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::usleep(useconds_t(keepMs) * 1000);
            ::_exit(1);
        }
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > ms)
            ::_exit(0);
    }
}

// How a contender ended: its exit status, or -1.
inline int contenderExit(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
