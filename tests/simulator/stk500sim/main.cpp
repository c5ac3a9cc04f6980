// stk500sim: an Arduino board's bootloader behind a pseudo-terminal, so the real avrdude
// can upload to "a board" in tests: an Uno's optiboot, or a Leonardo's Caterina. See
// usage() for the command line.

#include "bootloader.h"
#include "caterinabootloader.h"
#include "uniquefd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// Optiboot's watchdog period: a silent second in the middle of a command resets the board.
constexpr int watchdogMs = 1000;
// How long avrdude may keep the port open after leaving programming mode.
constexpr int leaveTimeoutMs = 10000;

struct Options
{
    std::string board = "optiboot";
    int ptyFd = -1;
    int idleExitMs = -1;
    std::string flashIn;
    std::string flashOut;
    std::string link;
    bool exitAfterLeave = false;
    bool dieWithParent = false;
    bool trace = false;
};

void usage(std::FILE *to)
{
    std::fputs("usage: stk500sim [--board optiboot|caterina] [--pty-fd N] [--idle-exit-ms MS]\n"
               "                 [--flash-in FILE] [--flash-out FILE] [--link PATH]\n"
               "                 [--exit-after-leave] [--die-with-parent] [--trace]\n"
               "Prints the pty's slave path as the first line of standard output, then\n"
               "answers there as the board's bootloader (optiboot: STK500v1, ATmega328P;\n"
               "caterina: AVR109, ATmega32U4) until SIGTERM or SIGINT (or the first leave\n"
               "command with --exit-after-leave, or MS without a byte with --idle-exit-ms),\n"
               "and then writes the 32 KiB flash image, raw, to --flash-out. With --pty-fd\n"
               "it answers on that inherited pty master instead of a new one.\n",
               to);
}

bool parse(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string &into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        auto number = [&](int &into) {
            std::string text;
            if (!value(text))
                return false;
            char *end = nullptr;
            const long parsed = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || parsed < 0 || parsed > 1000000000)
                return false;
            into = int(parsed);
            return true;
        };
        if (arg == "--board") {
            if (!value(options.board) ||
                (options.board != "optiboot" && options.board != "caterina"))
                return false;
        } else if (arg == "--pty-fd") {
            if (!number(options.ptyFd))
                return false;
        } else if (arg == "--idle-exit-ms") {
            if (!number(options.idleExitMs))
                return false;
        } else if (arg == "--flash-in") {
            if (!value(options.flashIn))
                return false;
        } else if (arg == "--flash-out") {
            if (!value(options.flashOut))
                return false;
        } else if (arg == "--link") {
            if (!value(options.link))
                return false;
        } else if (arg == "--exit-after-leave") {
            options.exitAfterLeave = true;
        } else if (arg == "--die-with-parent") {
            options.dieWithParent = true;
        } else if (arg == "--trace") {
            options.trace = true;
        } else {
            return false;
        }
    }
    return true;
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "stk500sim: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

bool readFile(const std::string &path, std::vector<std::uint8_t> &data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Written beside the target and renamed, so a reader never sees half an image.
bool writeFile(const std::string &path, const std::vector<std::uint8_t> &data)
{
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
        if (!out.flush())
            return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// What a UART does when nobody reads: bytes the line cannot take are lost. A blocking
// write here would hang the board on a port that nobody has open.
void send(int master, const std::vector<std::uint8_t> &reply, bool trace)
{
    std::size_t done = 0;
    while (done < reply.size()) {
        const ssize_t n = ::write(master, reply.data() + done, reply.size() - done);
        if (n > 0) {
            done += std::size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (trace)
                std::fprintf(stderr, "stk500sim: dropped %zu reply bytes\n", reply.size() - done);
            return;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        usage(stderr);
        return 64;
    }
    if (options.dieWithParent && ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
        fail("prctl");

    std::unique_ptr<SimulatedBoard> simulated;
    if (options.board == "caterina")
        simulated = std::make_unique<CaterinaBootloader>();
    else
        simulated = std::make_unique<Bootloader>();
    SimulatedBoard &board = *simulated;
    board.setTracing(options.trace);
    if (!options.flashIn.empty()) {
        std::vector<std::uint8_t> image;
        if (!readFile(options.flashIn, image))
            fail(options.flashIn.c_str());
        board.loadFlash(image);
    }

    // Signals arrive as readable data, so the loop below is the only place that acts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (::sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0)
        fail("sigprocmask");
    UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (!signals)
        fail("signalfd");

    // An inherited master is another's pty, e.g. a umockdev node's: the board then sits
    // behind that node. Our own writes must not block there either.
    UniqueFd master(options.ptyFd >= 0
                        ? options.ptyFd
                        : ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (options.ptyFd >= 0 &&
        (::fcntl(master.get(), F_SETFD, FD_CLOEXEC) != 0 ||
         ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK) != 0))
        fail("--pty-fd");
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
        fail("posix_openpt");
    const char *slaveName = ::ptsname(master.get());
    if (!slaveName)
        fail("ptsname");
    const std::string slavePath = slaveName;

    // Our own slave descriptor keeps the line alive between avrdude's runs: without it
    // the master reads EIO and polls HUP from the moment the last user closes the port.
    UniqueFd slave(::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave)
        fail(slavePath.c_str());
    termios raw{};
    if (::tcgetattr(slave.get(), &raw) != 0)
        fail("tcgetattr");
    ::cfmakeraw(&raw);
    if (::tcsetattr(slave.get(), TCSANOW, &raw) != 0)
        fail("tcsetattr");

    if (!options.link.empty()) {
        ::unlink(options.link.c_str());
        if (::symlink(slavePath.c_str(), options.link.c_str()) != 0)
            fail(options.link.c_str());
    }
    std::printf("%s\n", slavePath.c_str());
    std::fflush(stdout);

    // With --exit-after-leave the board lets go of its own slave descriptor on leaving
    // programming mode and ends when avrdude closes the port (the master then polls HUP):
    // ending at once could take the last reply down with the line before avrdude reads it.
    // With --idle-exit-ms the board starts its sketch after that long without a byte, as
    // Caterina does after 8 s without a command.
    bool running = true;
    bool leaving = false;
    while (running) {
        pollfd fds[2] = {{master.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
        const int timeout = board.midCommand() ? watchdogMs
                            : leaving          ? leaveTimeoutMs
                                               : options.idleExitMs;
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        if (ready == 0) {
            if (!board.midCommand() && (leaving || options.idleExitMs >= 0))
                break;
            // A killed avrdude can leave half a page behind; without this the next
            // session's sync bytes would vanish into it.
            board.watchdogReset();
            continue;
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals.get(), &info, sizeof info) > 0)
                running = false;
        }
        if (fds[0].revents & POLLIN) {
            std::uint8_t buffer[4096];
            const ssize_t n = ::read(master.get(), buffer, sizeof buffer);
            if (n > 0) {
                send(master.get(), board.feed(buffer, std::size_t(n)), options.trace);
            } else if (n < 0 && errno == EIO && leaving) {
                running = false;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                fail("read");
            }
        } else if ((fds[0].revents & POLLHUP) && leaving) {
            running = false;
        }
        if (options.exitAfterLeave && !leaving && board.leaveCount() > 0) {
            leaving = true;
            slave.reset();
        }
    }

    if (!options.link.empty())
        ::unlink(options.link.c_str());
    if (!options.flashOut.empty() && !writeFile(options.flashOut, board.flash()))
        fail(options.flashOut.c_str());
    return 0;
}
