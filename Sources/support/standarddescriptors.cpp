#include "standarddescriptors.h"

#include <fcntl.h>
#include <unistd.h>

void ensureStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        // open() takes the lowest free number, which is this one. Deliberately without
        // O_CLOEXEC: children inherit these as their standard streams.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd)
            ::close(opened);
    }
}
