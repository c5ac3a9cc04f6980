#pragma once

#include "sessioninhibitor.h"

#include <QString>

#include <optional>

// The desktop's logout waits, and says why, while firmware is written. Asked of the
// desktop portal (org.freedesktop.portal.Inhibit, logout and suspend) on the session
// bus; where no portal answers, of GNOME's session manager; where neither does, one
// line in the log and nothing held. A logout that goes on regardless still ends the
// application through its termination signal.
class LogoutInhibitor : public SessionInhibitor
{
    Q_OBJECT
public:
    // The flags both services share.
    static constexpr uint logoutFlag = 1;
    static constexpr uint suspendFlag = 4;

    explicit LogoutInhibitor(QObject *parent = nullptr);
    ~LogoutInhibitor() override;

protected:
    void ask(const QString &reason) override;
    void letGo() override;

private:
    void askSessionManager(const QString &reason, const QString &portalError);

    // What was granted: the portal's request object, or the session manager's cookie.
    QString m_request;
    std::optional<uint> m_cookie;
};
