/*
 * Builds the termios for a serial line from the chosen settings and compares two of them. One
 * speed table serves both refusal() and setSpeed(), so a rate that refusal() answers with EINVAL
 * is exactly one for which appliedTo() falls back to 19200. appliedTo() works on a copy and does
 * not touch the device.
 */
#include "seriallinesettings.h"

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include <termios.h>

namespace {

std::optional<speed_t> speedFor(int baud)
{
    // The B constants are codes that need not equal the rate, so a baud number cannot be used as a
    // speed_t directly.
    static constexpr std::array<std::pair<int, speed_t>, 30> speeds{{
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    }};
    for (const auto &[rate, speed] : speeds) {
        if (rate == baud)
            return speed;
    }
    return std::nullopt;
}

} // namespace

int SerialLineSettings::refusal() const
{
    return speedFor(m_baudRate) ? 0 : EINVAL;
}

termios SerialLineSettings::appliedTo(const termios &found) const
{
    termios options = found;
    // Goes first because it clears ECHO and PARENB and sets the size to CS8; run later, it would
    // undo the choices below.
    cfmakeraw(&options);
    // A blocking read waits without limit for its first byte, since the VTIME timer starts only
    // once a byte has arrived.
    options.c_cc[VMIN] = 1;
    options.c_cc[VTIME] = 2; // tenths of a second between bytes
    options.c_cflag |= CREAD | CLOCAL | HUPCL;
    // Clears what the line was found with, so that old parity, a second stop bit or flow control
    // does not carry over. CSIZE is a field of several bits, emptied before CS8 is put in.
    options.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    options.c_cflag |= CS8;
    if (m_parity != Parity::None)
        options.c_cflag |= PARENB;
    // PARODD only picks the kind of parity; PARENB above switches it on, so odd parity sets both.
    if (m_parity == Parity::Odd)
        options.c_cflag |= PARODD;
    if (m_stopBits > 1)
        options.c_cflag |= CSTOPB;
    if (m_echo)
        options.c_lflag |= ECHO;
    if (m_rtsCts)
        options.c_cflag |= CRTSCTS;
    // A failed setSpeed() leaves the termios unchanged, so without the second call the speed found
    // on the line would stay.
    if (!setSpeed(options, m_baudRate))
        setSpeed(options, 19200);
    return options;
}

bool SerialLineSettings::setSpeed(termios &line, int baud)
{
    const std::optional<speed_t> speed = speedFor(baud);
    if (!speed)
        return false;
    cfsetispeed(&line, *speed);
    cfsetospeed(&line, *speed);
    return true;
}

bool SerialLineSettings::sameLine(const termios &wanted, const termios &actual)
{
    // Only bits under these masks count, together with OPOST, both speeds, VMIN and VTIME; a
    // difference elsewhere, c_iflag included, still gives true.
    constexpr tcflag_t cflags = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CREAD | CLOCAL | HUPCL;
    constexpr tcflag_t lflags = ECHO | ICANON | ISIG | IEXTEN;
    return (wanted.c_cflag & cflags) == (actual.c_cflag & cflags) &&
           (wanted.c_lflag & lflags) == (actual.c_lflag & lflags) &&
           (wanted.c_oflag & OPOST) == (actual.c_oflag & OPOST) &&
           cfgetispeed(&wanted) == cfgetispeed(&actual) &&
           cfgetospeed(&wanted) == cfgetospeed(&actual) && wanted.c_cc[VMIN] == actual.c_cc[VMIN] &&
           wanted.c_cc[VTIME] == actual.c_cc[VTIME];
}
