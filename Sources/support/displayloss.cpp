#include "displayloss.h"

#include <atomic>
#include <csignal>
#include <mutex>

namespace {

std::atomic<DisplayLoss *> activeLoss = nullptr;
std::mutex holding; // held while the hook runs

// Back to the default action, but a signal the process was started with ignored stays
// ignored.
void letSignalsEndTheProcess()
{
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current
        {
        };
        if (::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            ::signal(signalNumber, SIG_DFL);
    }
}

} // namespace

DisplayLoss::DisplayLoss(Hook hook) : m_hook(std::move(hook))
{
    m_previous = qInstallMessageHandler(&DisplayLoss::handle);
    activeLoss = this;
}

DisplayLoss::~DisplayLoss()
{
    activeLoss = nullptr;
    qInstallMessageHandler(m_previous);
}

bool DisplayLoss::isLossWarning(const QString &text)
{
    // xcb: "The X11 connection broke (error 1). Did the X11 server die?"; wayland: "The
    // Wayland connection broke. Did the Wayland compositor die?", or "... experienced a
    // fatal error: ..." for any other error of the connection.
    return text.startsWith(QLatin1String("The X11 connection broke")) ||
           text.startsWith(QLatin1String("The Wayland connection broke")) ||
           text.startsWith(QLatin1String("The Wayland connection experienced a fatal error"));
}

void DisplayLoss::handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    DisplayLoss *loss = activeLoss;
    if (!loss)
        return;
    // Never null: Qt hands back its own default handler where none was installed.
    loss->m_previous(type, context, text);
    if (type == QtWarningMsg && isLossWarning(text))
        loss->lost();
}

void DisplayLoss::lost()
{
    static bool done = false;
    const std::lock_guard lock(holding);
    if (done)
        return;
    letSignalsEndTheProcess();
    if (m_hook)
        m_hook();
    done = true;
}
