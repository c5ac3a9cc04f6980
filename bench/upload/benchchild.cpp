// The child for the console benchmarks.
//   benchchild flood BYTES        BYTES of 64-byte lines, 4 KiB per write, as fast as it can
//   benchchild unbroken BYTES     BYTES of text without a line break, 4 KiB per write
//   benchchild ticks COUNT HZ     COUNT lines "t=<CLOCK_MONOTONIC ns>", HZ lines a second
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <unistd.h>

namespace {

void writeAll(const char *data, size_t size)
{
    // A write to a pipe may take only part of the data, so the rest is offered again until nothing
    // is left.
    while (size > 0) {
        const ssize_t n = write(1, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // Other errors, or a write that takes nothing, end the child with status 3 rather than
        // loop for ever.
        if (n <= 0)
            std::exit(3);
        data += n;
        size -= size_t(n);
    }
}

long long nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

} // namespace

int main(int argc, char **argv)
{
    const bool unbroken = argc == 3 && std::strcmp(argv[1], "unbroken") == 0;
    if ((argc == 3 && std::strcmp(argv[1], "flood") == 0) || unbroken) {
        const long long total = std::atoll(argv[2]);
        std::string block;
        for (int n = 0; n < 64; ++n) {
            char line[65];
            // The same text, its line breaks turned into blanks: a child that never ends
            // a line (a progress bar redrawn with backspaces, a binary dump).
            std::snprintf(line, sizeof line, "avrdude: line %-48d%c", n, unbroken ? ' ' : '\n');
            block += line;
        }
        for (long long done = 0; done < total; done += (long long)block.size())
            writeAll(block.data(), size_t(std::min<long long>(total - done, (long long)block.size())));
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "ticks") == 0) {
        const long count = std::atol(argv[2]);
        const long long period = 1000000000LL / std::atol(argv[3]);
        long long next = nowNs();
        for (long n = 0; n < count; ++n) {
            next += period;
            const timespec at{time_t(next / 1000000000LL), long(next % 1000000000LL)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
            char line[64];
            const int size = std::snprintf(line, sizeof line, "t=%lld\n", nowNs());
            writeAll(line, size_t(size));
        }
        return 0;
    }
    std::fprintf(stderr, "usage: benchchild flood|unbroken BYTES | ticks COUNT HZ\n");
    return 2;
}
