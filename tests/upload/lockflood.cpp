// Another user's flood of locks, for the look's tests and benchmark: takes COUNT shared
// flock()s (each one a line of /proc/locks) on files FILE.0, FILE.1, ..., says
// "Held COUNT" and holds them until its standard input closes. As many processes as the
// descriptor limit asks for hold them, and are gone when it ends; a thousand share a file (the kernel walks a
// file's locks on each new one).
//   lockflood [--user UID] COUNT FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Takes count locks, tells how many through report, and keeps them until the parent goes.
[[noreturn]] void hold(long from, long count, const char *file, int report)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    long held = 0;
    char name[4096];
    for (; held < count; ++held) {
        std::snprintf(name, sizeof name, "%s.%ld", file, (from + held) / 1000);
        const int fd = ::open(name, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::flock(fd, LOCK_SH | LOCK_NB) < 0)
            break;
    }
    if (::write(report, &held, sizeof held) != sizeof held)
        ::_exit(1);
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char *argv[])
{
    int first = 1;
    uid_t uid = ::getuid();
    if (argc > 2 && std::strcmp(argv[1], "--user") == 0) {
        uid = uid_t(std::strtoul(argv[2], nullptr, 10));
        first = 3;
    }
    if (argc != first + 2) {
        std::fprintf(stderr, "usage: lockflood [--user UID] COUNT FILE\n");
        return 2;
    }
    const long count = std::strtol(argv[first], nullptr, 10);
    const char *file = argv[first + 1];
    if (uid != ::getuid() &&
        (::setgroups(0, nullptr) < 0 || ::setgid(gid_t(uid)) < 0 || ::setuid(uid) < 0)) {
        std::perror("lockflood: cannot become the user");
        return 2;
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const long share = long(limit.rlim_cur) - 64;
    int report[2];
    if (share <= 0 || ::pipe(report) < 0)
        return 2;
    std::vector<pid_t> holders;
    for (long left = count; left > 0; left -= share) {
        const pid_t child = ::fork();
        if (child < 0)
            return 2;
        if (child == 0)
            hold(count - left, left < share ? left : share, file, report[1]);
        holders.push_back(child);
    }
    const long started = long(holders.size());
    long held = 0;
    for (long i = 0, one = 0; i < started && ::read(report[0], &one, sizeof one) == sizeof one; ++i)
        held += one;
    std::printf("Held %ld\n", held);
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    // Gone before we are: whoever comes next finds /proc/locks short again.
    for (const pid_t holder : holders)
        ::kill(holder, SIGKILL);
    for (const pid_t holder : holders)
        ::waitpid(holder, nullptr, 0);
    return 0;
}
