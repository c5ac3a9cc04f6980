/*
 * The suspension count decides whether a line is handed out; the stored lines change regardless,
 * so the last resume returns the newest one.
 */
#include "lineownership.h"

std::optional<termios> LineOwnership::onOpen(const termios &found,
                                             const SerialLineSettings &settings)
{
    m_found = m_beforeSuspension.value_or(found);
    m_own = settings.appliedTo(*m_found);
    if (isSuspended())
        return std::nullopt;
    return m_own;
}

void LineOwnership::onSuspend()
{
    if (m_suspensions++ == 0 && isOpen())
        m_beforeSuspension = m_found;
}

std::optional<termios> LineOwnership::onResume()
{
    if (m_suspensions == 0 || --m_suspensions > 0)
        return std::nullopt;
    m_beforeSuspension.reset();
    return m_own;
}

std::optional<termios> LineOwnership::onSpeed(int baud)
{
    // setSpeed() must come before the suspension test: it stores the rate in m_own for onResume()
    // to return.
    if (!m_own || !SerialLineSettings::setSpeed(*m_own, baud) || isSuspended())
        return std::nullopt;
    return m_own;
}

std::optional<termios> LineOwnership::toRestore() const
{
    if (isSuspended())
        return std::nullopt;
    return m_found;
}

void LineOwnership::onClose()
{
    // m_beforeSuspension stays, for an onOpen() later in the same suspension.
    m_found.reset();
    m_own.reset();
}
