#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

class QDBusConnection;
class QDBusMessage;

// The notices on screen that are ours to take off again: each is withdrawn three seconds
// after the service told us its id, or at end(), unless the service said it has closed
// it (NotificationClosed: the user, or its own expiry), so that no id is closed twice.
// Outlives the notifiers that post through it, as an answer may come after its notifier
// has gone. The application shell owns one and ends it at quit. Main thread only.
class NoticeWithdrawals : public QObject
{
    Q_OBJECT
public:
    explicit NoticeWithdrawals(QObject *parent = nullptr);
    ~NoticeWithdrawals() override;

    static constexpr int delayMs = 3000;
    static constexpr int endWaitMs = 250;

    // The service on that connection, whose unique name is owner, showed a notice with
    // that id. Ids are the owner's own: the withdrawal goes to that owner only, and only
    // that owner's NotificationClosed for the id forgets it.
    void remember(const QDBusConnection &connection, const QString &owner, uint id);

    // Withdraws every notice still shown, then waits at most endWaitMs in all for the
    // calls to leave the process, or a notice would outlive the application in the
    // desktop's list. What is remembered afterwards is withdrawn at once. Also run by
    // the destructor.
    void end();

private slots:
    // QtDBus delivers signals to slots named by their signature only.
    void noticeClosed(const QDBusMessage &signal);

private:
    struct Shown
    {
        QString connection;
        QString owner;
        uint id = 0;
    };

    void withdraw(quint64 key);

    void listenOn(const QDBusConnection &connection);

    QHash<quint64, Shown> m_shown;
    QSet<QString> m_listened; // connections whose NotificationClosed reaches us
    quint64 m_lastKey = 0;
    bool m_ended = false;
};
