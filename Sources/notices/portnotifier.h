#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <memory>

class NoticeWithdrawals;
class QDBusMessage;

// Shows short-lived desktop notifications through org.freedesktop.Notifications on the
// session bus. Main thread only, and it never waits there: each call leaves as a bare
// message (a proxy would ask the bus for the owner and wait), and the answer comes back
// through a pending-call watcher. Before the first notice to a service owner it learns
// the owner from the bus (starting an activatable service) and asks that owner once
// whether it reads bodies as markup; notices posted meanwhile wait. A silent or slow
// service costs a fixed amount: calls are given up after five seconds, at most
// maxInFlight Notify calls are out and at most maxWaiting notices wait (the oldest give
// way). A service that has gone or been replaced is told by the calls' errors and asked
// anew before the next notice.
//
// Without a session bus or a notification service nothing is shown and nothing is
// logged; failed calls are not errors either. A bus that is not there (see
// sessionBusIsThere()) is never asked for, so that none is launched for us; the
// application says once, at its start, that notices are not shown.
class PortNotifier : public QObject
{
    Q_OBJECT
public:
    // iconFile: the icon shown beside the texts; the theme's "dereriv" when it is missing.
    // withdrawals: where the notices shown are withdrawn from, not owned, which must
    // outlive the notifier; none: a set of the notifier's own, ended with it.
    explicit PortNotifier(const QString &iconFile, NoticeWithdrawals *withdrawals = nullptr,
                          QObject *parent = nullptr);
    ~PortNotifier() override;

    // One notification; returns at once. The title is plain text; the body is escaped
    // for a service that reads markup (asked once per owner, notices waiting meanwhile).
    // Withdrawn through the withdrawals three seconds after the service gave its id; the
    // service is told to expire it then too, in case the id comes too late.
    void post(const QString &title, const QString &body);

    static constexpr int maxInFlight = 8;
    static constexpr int maxWaiting = 32;

private:
    // Unknown: no owner of the service is known; the next notice asks for one.
    // Asking: the owner and its capabilities are being learnt; notices wait.
    // Ready: the owner and whether it reads markup are known; notices go out to it.
    // NoBus: no session bus, which cannot appear later in this process.
    enum class State { Unknown, Asking, Ready, NoBus };

    struct Notice
    {
        QString title;
        QString body;
        quint64 order = 0; // posting order, kept when a notice is sent again
        bool resent = false;
    };

    void moveTo(State next);
    void sendWaiting();
    void send(Notice notice);
    // The steps of asking: each call's answer, or its error, goes to the next step.
    void ask(const QDBusMessage &call, void (PortNotifier::*answered)(const QDBusMessage &));
    void giveUp();
    void askForOwner(bool mayStart);
    void ownerNamed(const QDBusMessage &answer);
    void serviceStarted(const QDBusMessage &answer);
    void ownerNamedAfterStart(const QDBusMessage &answer);
    void capabilitiesAnswered(const QDBusMessage &answer);
    void notifyFailed(Notice notice, const QString &owner, const QString &error);

    State m_state = State::Unknown;
    QString m_owner; // the service's unique name, while Ready
    bool m_bodyMarkup = false;
    std::deque<Notice> m_waiting;
    int m_inFlight = 0;
    quint64 m_posted = 0;
    QString m_iconFile;
    QString m_appIcon; // from m_iconFile, at the first notice
    QPointer<NoticeWithdrawals> m_withdrawals;
    std::unique_ptr<NoticeWithdrawals> m_ownWithdrawals;
};
