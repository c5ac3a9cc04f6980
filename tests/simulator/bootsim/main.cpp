// bootsim: a board's own bootloader image, run by simavr's AVR core behind a
// pseudo-terminal on the chip's first UART, so that the real avrdude uploads to the very
// code a board of that kind ships with. See usage() for the command line.

#include "uniquefd.h"

extern "C" {
#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_regbit.h>
}

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

struct Options
{
    std::string mcu;
    unsigned long frequency = 0;
    std::string bootloader;
    std::string flashOut;
    bool idealLine = false;
};

void usage(std::FILE *to)
{
    std::fputs("usage: bootsim --mcu PART --frequency HZ --bootloader FILE.hex --flash-out FILE\n"
               "               [--ideal-line]\n"
               "Runs the bootloader image (Intel HEX, at its own addresses; the lowest is\n"
               "the reset vector) on simavr's PART at HZ, in step with the clock on the\n"
               "wall. Prints the pty's slave path, on UART0, as the first line of standard\n"
               "output, and \"uart BAUD\" once the image has set its UART up. On\n"
               "SIGTERM or SIGINT writes the whole flash, raw, to FILE. A byte\n"
               "crosses only when the pty's speed is the UART's, unless --ideal-line (a\n"
               "radio module's link, which has no speed of its own).\n",
               to);
}

bool parse(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ideal-line") {
            options.idealLine = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char *value = argv[++i];
        if (arg == "--mcu")
            options.mcu = value;
        else if (arg == "--frequency")
            options.frequency = std::strtoul(value, nullptr, 10);
        else if (arg == "--bootloader")
            options.bootloader = value;
        else if (arg == "--flash-out")
            options.flashOut = value;
        else
            return false;
    }
    return !options.mcu.empty() && options.frequency > 0 && !options.bootloader.empty() &&
           !options.flashOut.empty();
}

double now()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The host's side of the line: what avrdude sent and the chip has not yet taken.
struct Line
{
    avr_t *avr = nullptr;
    int master = -1;
    int slave = -1;
    bool ideal = false;
    std::deque<std::uint8_t> toChip;
    bool chipTakes = true; // the UART's input FIFO has room
};

// Where UART0's baud rate registers are, in data space.
struct BaudRegisters
{
    int ubrrl, ubrrh, ucsra, ucsrb;
};

BaudRegisters baudRegisters(const avr_t *avr)
{
    if (std::strcmp(avr->mmcu, "atmega8") == 0)
        return {0x29, 0x40, 0x2b, 0x2a};
    return {0xc4, 0xc5, 0xc0, 0xc1}; // the ATmega168, 328P, 1280 and 2560 alike
}

bool receiverEnabled(const avr_t *avr)
{
    return avr->data[baudRegisters(avr).ucsrb] & 0x10; // RXEN
}

double chipBaud(const avr_t *avr)
{
    const BaudRegisters at = baudRegisters(avr);
    const unsigned ubrr = unsigned(avr->data[at.ubrrh] & 0x0f) << 8 | avr->data[at.ubrrl];
    const bool doubled = avr->data[at.ucsra] & 0x02; // U2X
    return double(avr->frequency) / ((doubled ? 8.0 : 16.0) * (ubrr + 1));
}

double hostBaud(int slave)
{
    static const struct { speed_t code; double baud; } speeds[] = {
        {B1200, 1200}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600}, {B19200, 19200},
        {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
    termios line{};
    if (::tcgetattr(slave, &line) != 0)
        return 0;
    for (const auto &speed : speeds)
        if (speed.code == ::cfgetospeed(&line))
            return speed.baud;
    return 0;
}

// Whether a byte gets across: a UART samples at its own rate, and one more than a few
// per cent off the sender's reads noise, which this line drops, so that a profile's
// wrong speed fails here as it does on a board.
bool speedsAgree(const Line &line)
{
    if (line.ideal)
        return true;
    const double chip = chipBaud(line.avr);
    const double host = hostBaud(line.slave);
    return host > 0 && chip > host * 0.955 && chip < host * 1.045;
}

void fromChip(avr_irq_t *, uint32_t value, void *param)
{
    const auto *line = static_cast<Line *>(param);
    const std::uint8_t byte = std::uint8_t(value);
    if (!speedsAgree(*line))
        return;
    // A line nobody reads loses what it cannot take, as a UART does.
    if (::write(line->master, &byte, 1) < 0 && errno != EAGAIN)
        std::perror("bootsim: write");
}

void chipXon(avr_irq_t *, uint32_t, void *param)
{
    static_cast<Line *>(param)->chipTakes = true;
}

void chipXoff(avr_irq_t *, uint32_t, void *param)
{
    static_cast<Line *>(param)->chipTakes = false;
}

// The reset button, or avrdude's reset through the USB bridge's DTR: the bootloader runs
// and sees an external reset, so it waits for a host rather than starting the sketch.
void externalReset(avr_t *avr, avr_flashaddr_t bootStart)
{
    avr_reset(avr);
    avr->pc = bootStart;
    avr_regbit_set(avr, avr->reset_flags.extrf);
}

// Loads the Intel HEX image into flash; returns its lowest address, or -1. Its own reader,
// as simavr's refuses the start-address records (type 03) that avr-objcopy writes.
long loadBootloader(avr_t *avr, const std::string &path)
{
    std::ifstream in(path);
    std::string record;
    unsigned long base = 0;
    long lowest = -1;
    while (std::getline(in, record)) {
        if (!record.empty() && record.back() == '\r')
            record.pop_back();
        if (record.size() < 11 || record[0] != ':')
            continue;
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 1; i + 1 < record.size(); i += 2)
            bytes.push_back(std::uint8_t(std::stoul(record.substr(i, 2), nullptr, 16)));
        std::uint8_t sum = 0;
        for (const std::uint8_t b : bytes)
            sum = std::uint8_t(sum + b);
        if (sum != 0 || bytes.size() != std::size_t(bytes[0]) + 5)
            return -1;
        const unsigned long offset = (unsigned long)(bytes[1]) << 8 | bytes[2];
        const std::uint8_t type = bytes[3];
        if (type == 0x02 || type == 0x04) {
            const unsigned long upper = (unsigned long)(bytes[4]) << 8 | bytes[5];
            base = type == 0x02 ? upper << 4 : upper << 16;
        } else if (type == 0x00) {
            const unsigned long at = base + offset;
            if (at + bytes[0] > avr->flashend + 1ul)
                return -1;
            std::memcpy(avr->flash + at, bytes.data() + 4, bytes[0]);
            if (lowest < 0 || long(at) < lowest)
                lowest = long(at);
        } else if (type == 0x01) {
            break;
        }
    }
    return lowest;
}

int openPty(UniqueFd &slave)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return -1;
    // Held open, so that avrdude may close and reopen the port between uploads.
    slave = UniqueFd(::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios raw{};
    if (!slave || ::tcgetattr(slave.get(), &raw) != 0)
        return -1;
    ::cfmakeraw(&raw);
    ::tcsetattr(slave.get(), TCSANOW, &raw);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    return master;
}

// What avrdude sent, into the line's queue, waiting at most waitMs for it.
void readHost(Line &line, int waitMs)
{
    pollfd fd{line.master, POLLIN, 0};
    if (::poll(&fd, 1, waitMs) <= 0 || !(fd.revents & POLLIN))
        return;
    std::uint8_t buffer[256];
    const ssize_t n = ::read(line.master, buffer, sizeof buffer);
    for (ssize_t i = 0; i < n; ++i)
        line.toChip.push_back(buffer[i]);
}

// Runs the chip no faster than the wall clock, so that the bootloader's timeouts and the
// line's byte times are those avrdude meets on a real board.
void run(avr_t *avr, Line &line, avr_flashaddr_t bootStart)
{
    avr_irq_t *input = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
    const double start = now();
    bool told = false;
    while (!g_stop) {
        // The speed the image set, once: whether it was built for this board's clock.
        if (!told && receiverEnabled(avr)) {
            std::printf("uart %.0f\n", chipBaud(avr));
            std::fflush(stdout);
            told = true;
        }
        for (int i = 0; i < 2000; ++i) {
            const int state = avr_run(avr);
            // The sketch's place: an erased chip has none, so the board comes up in its
            // bootloader again, as a board that is reset for each upload does.
            if (avr->pc < bootStart || state == cpu_Done || state == cpu_Crashed)
                externalReset(avr, bootStart);
        }
        while (line.chipTakes && !line.toChip.empty()) {
            if (speedsAgree(line))
                avr_raise_irq(input, line.toChip.front());
            line.toChip.pop_front();
        }
        const double ahead = double(avr->cycle) / avr->frequency - (now() - start);
        readHost(line, ahead > 0.001 ? int(ahead * 1000) : 0);
    }
}

bool writeFlash(const avr_t *avr, const std::string &path)
{
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(avr->flash), std::streamsize(avr->flashend + 1));
        if (!out.flush())
            return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        usage(stderr);
        return 2;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    struct sigaction action{};
    action.sa_handler = onSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    avr_t *avr = avr_make_mcu_by_name(options.mcu.c_str());
    if (!avr) {
        std::fprintf(stderr, "bootsim: simavr has no part %s\n", options.mcu.c_str());
        return 2;
    }
    avr_init(avr);
    avr->frequency = std::uint32_t(options.frequency);
    avr->log = 0;
    const long bootStart = loadBootloader(avr, options.bootloader);
    if (bootStart < 0) {
        std::fprintf(stderr, "bootsim: %s is no image for %s\n", options.bootloader.c_str(),
                     options.mcu.c_str());
        return 2;
    }
    avr->reset_pc = avr_flashaddr_t(bootStart);
    avr->codeend = avr->flashend;
    externalReset(avr, avr_flashaddr_t(bootStart));

    uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~uint32_t(AVR_UART_FLAG_STDIO | AVR_UART_FLAG_POLL_SLEEP);
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);

    UniqueFd slave;
    Line line;
    line.avr = avr;
    line.ideal = options.idealLine;
    line.master = openPty(slave);
    line.slave = slave.get();
    if (line.master < 0) {
        std::perror("bootsim: pty");
        return 2;
    }
    const UniqueFd master(line.master);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT),
                            fromChip, &line);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XON),
                            chipXon, &line);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XOFF),
                            chipXoff, &line);

    std::printf("%s\n", ::ptsname(line.master));
    std::fflush(stdout);
    run(avr, line, avr_flashaddr_t(bootStart));
    return writeFlash(avr, options.flashOut) ? 0 : 1;
}
