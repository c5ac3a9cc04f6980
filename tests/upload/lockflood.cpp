// Another user's flood of locks, for the look's tests and benchmark: opens FILE COUNT
// times, takes a shared flock() through each (each one a line of /proc/locks), says
// "Held COUNT" and holds them until its standard input closes.
//   lockflood [--user UID] COUNT FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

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
    // Raised while still root; a user may then hold that many descriptors.
    const rlim_t descriptors = rlim_t(count) + 64;
    const rlimit limit{descriptors, descriptors};
    if (::setrlimit(RLIMIT_NOFILE, &limit) < 0)
        std::perror("lockflood: cannot raise the descriptor limit");
    if (uid != ::getuid() &&
        (::setgroups(0, nullptr) < 0 || ::setgid(gid_t(uid)) < 0 || ::setuid(uid) < 0)) {
        std::perror("lockflood: cannot become the user");
        return 2;
    }
    long held = 0;
    for (; held < count; ++held) {
        const int fd = ::open(file, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::flock(fd, LOCK_SH | LOCK_NB) < 0)
            break;
    }
    std::printf("Held %ld\n", held);
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
