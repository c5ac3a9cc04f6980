// A stand-in for avrdude that tells, in one write, what it was started with: working
// directory, standard input, one environment variable and every argument.
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    std::string out;
    char cwd[4096] = {};
    out += std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    struct stat st;
    out += "stdin=" + (fstat(0, &st) == 0 ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)
                                          : std::string("closed")) + "\n";
    const char *mark = std::getenv("DERERIV_TEST_MARK");
    out += std::string("env=") + (mark ? mark : "") + "\n";
    for (int i = 1; i < argc; ++i)
        out += std::string("arg=[") + argv[i] + "]\n";
    out += "end\n";
    return write(1, out.data(), out.size()) == ssize_t(out.size()) ? 0 : 1;
}
