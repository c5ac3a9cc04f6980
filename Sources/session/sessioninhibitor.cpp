/*
 * Runs the state machine that subclasses share. setWriting() records whether a hold is wanted and
 * starts or ends it; granted() and refused() bring the answer and check that wish again, since it
 * may have changed meanwhile.
 */
#include "sessioninhibitor.h"

#include "systemlog.h"
#include "visibletext.h"

SessionInhibitor::SessionInhibitor(QObject *parent) : QObject(parent) {}

SessionInhibitor::~SessionInhibitor() = default;

QString SessionInhibitor::reason(const QStringList &ports)
{
    QStringList names;
    for (const QString &port : ports)
        names << visibleText(port);
    return tr("Writing firmware to %1").arg(names.join(QLatin1String(", ")));
}

void SessionInhibitor::setWriting(const QStringList &ports)
{
    m_wanted = !ports.isEmpty();
    if (m_wanted && m_state == State::Idle) {
        // Must come before ask(), which may call refused() before it returns; outside Asking that
        // answer would be dropped.
        moveTo(State::Asking);
        ask(reason(ports));
    } else if (!m_wanted && m_state == State::Held) {
        letGo();
        moveTo(State::Idle);
    } else if (!m_wanted && m_state == State::Unavailable) {
        moveTo(State::Idle);
    }
}

void SessionInhibitor::granted()
{
    if (m_state != State::Asking)
        return;
    moveTo(State::Held);
    // The uploads ended before the answer came.
    if (!m_wanted) {
        letGo();
        moveTo(State::Idle);
    }
}

void SessionInhibitor::refused(const QString &why)
{
    if (m_state != State::Asking)
        return;
    systemLog(why);
    // Unavailable keeps further non-empty lists from asking again; an empty list leads back to
    // Idle.
    moveTo(m_wanted ? State::Unavailable : State::Idle);
    emit wasUnavailable(why);
}

void SessionInhibitor::moveTo(State state)
{
    const State before = std::exchange(m_state, state);
    if (state == State::Held)
        emit held();
    else if (before == State::Held)
        emit released();
}
