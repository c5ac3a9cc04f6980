/* For the screenshot's simulated board only: a pty has no modem lines, so avrdude's
 * ioctls that read and set them (to reset the board through DTR and RTS) fail on it,
 * and avrdude prints an error that no real board gives. Preloaded into avrdude, this
 * answers them for a pty as a USB serial port does: the lines set, the call done. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

int ioctl(int fd, unsigned long request, ...)
{
    static int (*real)(int, unsigned long, ...);
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "ioctl"); /* the form POSIX gives for dlsym */
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);

    const int result = real(fd, request, argument);
    if (result == 0 || (errno != EINVAL && errno != ENOTTY && errno != EIO))
        return result;
    switch (request) {
    case TIOCMGET:
        if (argument)
            *(int *)argument = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CD;
        return 0;
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
        return 0;
    default:
        return result;
    }
}
