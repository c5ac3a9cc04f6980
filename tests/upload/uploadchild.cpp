// A stand-in for avrdude that writes a scripted output, for the upload console's tests.
// Every argument is one step, run in order:
//   --gates=DIR    where the gate files appear (before any "gate")
//   out:TEXT       one write() of TEXT to stdout; \n \r \\ and \xHH are unescaped
//   err:TEXT       the same to stderr
//   gate           waits until the test creates DIR/1 (then DIR/2, ...), so that the
//                  test decides when the next write happens
//   lines:P:N:MS   N writes of one line "P<number>\n" each, MS milliseconds apart
//   bulk:BYTES     BYTES of 64-byte lines to stdout, in large writes
//   flood          numbered 64-byte lines "<12 digits> flood ...\n" from 0, in large
//                  writes, as fast as it can, until killed
//   heir           forks a process that floods as above and goes on after this one
//                  has exited, and writes "heir=<its pid>\n"
//   pid            writes "pid=<pid>\n"
//   nice           writes "nice=<its own nice value>\n"
//   hang           waits until killed
//   onterm:TEXT    from now on, SIGTERM makes it write TEXT to stdout and exit
//   ignoreterm     from now on, SIGTERM is ignored
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

void writeAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            std::exit(3);
        done += size_t(n);
    }
}

std::string unescape(const char *text)
{
    std::string bytes;
    for (const char *p = text; *p; ++p) {
        if (*p != '\\' || !p[1]) {
            bytes += *p;
            continue;
        }
        ++p;
        if (*p == 'n')
            bytes += '\n';
        else if (*p == 'r')
            bytes += '\r';
        else if (*p == 'x' && p[1] && p[2]) {
            const char hex[3] = {p[1], p[2], 0};
            bytes += char(std::strtol(hex, nullptr, 16));
            p += 2;
        } else
            bytes += *p;
    }
    return bytes;
}

std::string lastWords;

void sayLastWords(int)
{
    [[maybe_unused]] const ssize_t written = write(1, lastWords.data(), lastWords.size());
    _exit(0);
}

void sleepMs(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void flood()
{
    std::string block(64 * 1024, '.');
    for (size_t line = 0; line < block.size(); line += 64) {
        block.replace(line + 12, 7, " flood ");
        block[line + 63] = '\n';
    }
    char number[13] = "000000000000";
    for (;;) {
        // Counting in place keeps the child far faster than any console.
        for (size_t line = 0; line < block.size(); line += 64) {
            block.replace(line, 12, number, 12);
            for (int digit = 11; digit >= 0 && ++number[digit] > '9'; --digit)
                number[digit] = '0';
        }
        writeAll(1, block);
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string gates;
    int nextGate = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step.rfind("--gates=", 0) == 0) {
            gates = step.substr(8);
        } else if (step.rfind("out:", 0) == 0) {
            writeAll(1, unescape(argv[i] + 4));
        } else if (step.rfind("err:", 0) == 0) {
            writeAll(2, unescape(argv[i] + 4));
        } else if (step == "gate") {
            const std::string path = gates + "/" + std::to_string(nextGate++);
            struct stat st;
            while (stat(path.c_str(), &st) != 0)
                sleepMs(2);
        } else if (step.rfind("lines:", 0) == 0) {
            char prefix[64] = {};
            long count = 0, pause = 0;
            if (std::sscanf(argv[i] + 6, "%63[^:]:%ld:%ld", prefix, &count, &pause) != 3)
                return 2;
            for (long n = 0; n < count; ++n) {
                writeAll(1, prefix + std::to_string(n) + "\n");
                if (pause > 0)
                    sleepMs(pause);
            }
        } else if (step.rfind("bulk:", 0) == 0) {
            const long total = std::atol(argv[i] + 5);
            std::string block;
            for (long n = 0; n < 1024; ++n) {
                char line[65];
                std::snprintf(line, sizeof line, "%-63ld\n", n);
                block += line;
            }
            for (long done = 0; done < total; done += long(block.size()))
                writeAll(1, block.substr(0, size_t(std::min<long>(total - done, long(block.size())))));
        } else if (step == "flood") {
            flood();
        } else if (step == "heir") {
            const pid_t heir = fork();
            if (heir == 0)
                flood();
            writeAll(1, "heir=" + std::to_string(heir) + "\n");
        } else if (step == "pid") {
            writeAll(1, "pid=" + std::to_string(getpid()) + "\n");
        } else if (step == "nice") {
            errno = 0; // -1 is a nice value too
            const int nice = getpriority(PRIO_PROCESS, 0);
            writeAll(1, errno ? std::string("nice=?\n") : "nice=" + std::to_string(nice) + "\n");
        } else if (step.rfind("onterm:", 0) == 0) {
            lastWords = unescape(argv[i] + 7);
            std::signal(SIGTERM, sayLastWords);
        } else if (step == "ignoreterm") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (step == "hang") {
            for (;;)
                pause();
        } else {
            std::fprintf(stderr, "uploadchild: unknown step %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
