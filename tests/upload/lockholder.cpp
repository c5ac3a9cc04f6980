// Another program that takes a board's upload lock, for the lock's tests: another copy
// of the app, maybe run by another user. Takes the lock of PATH, prints its state
// ("Held", "TakenElsewhere", "Unavailable <errno>"), and holds it until its standard
// input closes.
//   lockholder [--name COMM] [--user UID] PATH
//     --name COMM   goes by this command name (e.g. "dereriv")
//     --user UID    becomes that user, with its group and no others, before taking it
#include "uploadlock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
            ::prctl(PR_SET_NAME, argv[++i]);
        } else if (std::strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
            const uid_t uid = uid_t(std::strtoul(argv[++i], nullptr, 10));
            const passwd *user = ::getpwuid(uid);
            const gid_t gid = user ? user->pw_gid : gid_t(uid);
            if (::setgroups(0, nullptr) < 0 || ::setgid(gid) < 0 || ::setuid(uid) < 0) {
                std::perror("lockholder: cannot become the user");
                return 2;
            }
        } else {
            path = argv[i];
        }
    }
    if (!path) {
        std::fprintf(stderr, "usage: lockholder [--name COMM] [--user UID] PATH\n");
        return 2;
    }
    const UploadLock lock = UploadLock::take(QString::fromLocal8Bit(path));
    switch (lock.state()) {
    case UploadLock::State::Held:
        std::printf("Held\n");
        break;
    case UploadLock::State::TakenElsewhere:
        std::printf("TakenElsewhere %d\n", int(lock.holder().pid));
        break;
    case UploadLock::State::Unavailable:
        std::printf("Unavailable %d\n", lock.error());
        break;
    case UploadLock::State::Released:
        std::printf("Released\n");
        break;
    }
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
