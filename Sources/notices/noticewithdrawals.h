#pragma once

#include <QHash>
#include <QObject>
#include <QString>

class QDBusConnection;

// The notices on screen that are ours to take off again. Each one is withdrawn three
// seconds after the service told us its id; end() withdraws at once what is still shown,
// with one wait of at most a quarter of a second for all of it, since a notice about a
// port would otherwise outlive the application in the desktop's list.
//
// Outlives the notifiers that post through it: the service may answer after the notifier
// that asked has gone, and the notice must still go. The application shell owns one and
// ends it as the application quits; destroying it ends it too. Main thread only.
class NoticeWithdrawals : public QObject
{
    Q_OBJECT
public:
    explicit NoticeWithdrawals(QObject *parent = nullptr);
    ~NoticeWithdrawals() override;

    static constexpr int delayMs = 3000;
    static constexpr int endWaitMs = 250;

    // The service on that connection, whose unique name is owner, showed a notice with
    // that id. Ids are the owner's own, so the withdrawal goes to that owner: a
    // successor's notice with the same id is none of ours.
    void remember(const QDBusConnection &connection, const QString &owner, uint id);

    // Withdraws every notice still shown. What is remembered afterwards is withdrawn at
    // once.
    void end();

private:
    struct Shown
    {
        QString connection;
        QString owner;
        uint id = 0;
    };

    void withdraw(quint64 key);

    QHash<quint64, Shown> m_shown;
    quint64 m_lastKey = 0;
    bool m_ended = false;
};
