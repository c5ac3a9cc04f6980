#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

// A pty pair for the tests. The master stands for the board; the slave's path is what a
// port opens. Failures end the test at once: without a pty there is nothing to test.
struct PtyPair
{
    int master = -1;
    QString slavePath;

    PtyPair()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
            qFatal("no pty: %s", std::strerror(errno));
        slavePath = QString::fromLocal8Bit(ptsname(master));
    }
    ~PtyPair() { closeMaster(); }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    // The board goes away: the slave then reads EIO.
    void closeMaster()
    {
        if (master >= 0)
            ::close(master);
        master = -1;
    }

    // The line as the far end sees it: termios calls on the master act on the slave.
    termios attributes() const
    {
        termios t{};
        if (tcgetattr(master, &t) < 0)
            qFatal("tcgetattr: %s", std::strerror(errno));
        return t;
    }

    // Output and input speed of the line as another program that opens the slave sees
    // it, or -1 when they differ or cannot be read.
    speed_t speedSeenByAnotherOpen() const
    {
        const int fd =
            ::open(slavePath.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            qFatal("open %s: %s", qPrintable(slavePath), std::strerror(errno));
        termios t{};
        const bool read = tcgetattr(fd, &t) == 0;
        ::close(fd);
        if (!read || cfgetospeed(&t) != cfgetispeed(&t))
            return speed_t(-1);
        return cfgetospeed(&t);
    }

    void write(const QByteArray &bytes) const
    {
        if (::write(master, bytes.constData(), bytes.size()) != bytes.size())
            qFatal("write: %s", std::strerror(errno));
    }
};
