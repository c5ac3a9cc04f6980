#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QVariantList>

// python3-dbusmock's notification_daemon template on the session bus of the test, and
// what it was called with. Its ids count from 1 in the order of the Notify calls.
class NotificationDaemon
{
public:
    NotificationDaemon() = default;
    ~NotificationDaemon();
    NotificationDaemon(const NotificationDaemon &) = delete;
    NotificationDaemon &operator=(const NotificationDaemon &) = delete;

    // Returns once the daemon owns org.freedesktop.Notifications. capabilities: what its
    // GetCapabilities answers, space-separated; empty for the template's own list, which
    // holds "body-markup".
    bool start(const QString &capabilities = {});
    // Kills it; with waitUntilGone, returns once its name has left the bus.
    void kill(bool waitUntilGone = true);
    // SIGSTOP and SIGCONT: stopped, it keeps its name on the bus and answers nothing.
    void stop();
    void resume();

    // The arguments of each call of the method, oldest first.
    QList<QVariantList> calls(const QString &method) const;

private:
    QProcess m_process;
};
