// Another program that locks the device as Dereriv does:
//   porthelper lock PATH   takes the exclusive flock(), prints "locked" and holds it
//                          until its standard input closes.
// A failure prints the system's message and exits with 1.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3 || std::strcmp(argv[1], "lock") != 0) {
        std::fprintf(stderr, "usage: porthelper lock PATH\n");
        return 2;
    }
    const int fd = open(argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) < 0) {
        std::printf("failed: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    char c = 0;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    close(fd);
    return 0;
}
