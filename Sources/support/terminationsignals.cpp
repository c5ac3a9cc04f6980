#include "terminationsignals.h"

#include "systemlog.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<int> s_writeEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads it");

constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};

void writeSignalNumber(int signalNumber)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds a quit request; losing this byte loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(s_writeEnd.load(), &byte, 1);
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        systemLog(QStringLiteral("Cannot watch for termination signals: %1")
                      .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    m_readEnd.reset(ends[0]);
    m_writeEnd.reset(ends[1]);
    s_writeEnd.store(m_writeEnd.get());
    m_notifier = new QSocketNotifier(m_readEnd.get(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPipe);

    for (const int signalNumber : handledSignals) {
        struct sigaction previous = {};
        if (::sigaction(signalNumber, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action = {};
        action.sa_handler = writeSignalNumber;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(signalNumber, &action, nullptr);
    }
}

TerminationSignals::~TerminationSignals()
{
    // From now on the handler writes nowhere (EBADF), and the fd number may be reused.
    s_writeEnd.store(-1);
}

void TerminationSignals::readPipe()
{
    unsigned char bytes[16];
    ssize_t count;
    while ((count = ::read(m_readEnd.get(), bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            const char *name = ::sigabbrev_np(bytes[i]);
            systemLog(QStringLiteral("SIG%1 received; quitting")
                          .arg(QString::fromLatin1(name ? name : "?")));
            emit received(bytes[i]);
        }
    }
    // Not quit(): that first asks each window to close, and the window asks the user
    // before it stops a running upload. A signal is the answer already.
    QCoreApplication::exit(0);
}
