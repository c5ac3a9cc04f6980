// Another program on the same device, as the tests need one:
//   porthelper lock PATH   takes the exclusive flock() that Dereriv takes, prints
//                          "locked" and holds it until its standard input closes;
//   porthelper open PATH   opens the device the way avrdude does, prints "opened".
// Failures print the system's message and exit with 1.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: porthelper lock|open PATH\n");
        return 2;
    }
    const bool lock = std::strcmp(argv[1], "lock") == 0;
    const int fd = open(argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || (lock && flock(fd, LOCK_EX | LOCK_NB) < 0)) {
        std::printf("failed: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf(lock ? "locked\n" : "opened\n");
    std::fflush(stdout);
    if (lock) {
        char c = 0;
        while (read(STDIN_FILENO, &c, 1) > 0) {
        }
    }
    close(fd);
    return 0;
}
