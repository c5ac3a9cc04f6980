#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

// Qt's platform plugins end the process themselves when the connection to the display
// breaks: xcb with exit(1) on the main thread, wayland with _exit(1) on whichever thread
// noticed, each right after one warning. That warning is the application's last word:
// while a DisplayLoss exists, the hook runs then, on that thread, and may take as long
// as it needs before Qt goes on to end the process. Another thread that reports the loss
// meanwhile waits for the hook. A termination signal during the hook ends the process
// at once (the kernel's default action), and the children with it by their
// parent-death signal: the event loop that would have quit in order no longer runs.
// At most one, made on the main thread once the application object exists.
class DisplayLoss
{
public:
    using Hook = std::function<void()>;
    explicit DisplayLoss(Hook hook);
    // Puts back the message handler that was there before.
    ~DisplayLoss();
    DisplayLoss(const DisplayLoss &) = delete;
    DisplayLoss &operator=(const DisplayLoss &) = delete;

    // One of the warnings after which Qt ends the process.
    static bool isLossWarning(const QString &text);

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text);
    void lost();

    Hook m_hook;
    QtMessageHandler m_previous = nullptr;
};
