#pragma once

#include "sessioninhibitor.h"
#include "uniquefd.h"

// Suspend and shutdown wait while firmware is written: systemd-logind's inhibitor lock,
// what "sleep:shutdown", mode "block", who "Dereriv", held as long as the descriptor
// logind hands back stays open. On the system bus as it is found at the first request
// (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket); where there is none, or no
// logind, one line in the log and nothing held.
class SleepInhibitor : public SessionInhibitor
{
    Q_OBJECT
public:
    explicit SleepInhibitor(QObject *parent = nullptr);

protected:
    void ask(const QString &reason) override;
    void letGo() override;

private:
    UniqueFd m_lock;
};
