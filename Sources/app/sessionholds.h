#pragma once

#include "logoutinhibitor.h"
#include "sleepinhibitor.h"

class DerErerivController;
class QWidget;

// What the desktop is asked to hold off while the controller's uploads write a board:
// suspend and shutdown, and logout. Made before the shell and ended after it, so that
// nothing is let go while an avrdude of the shell's may still write.
class SessionHolds
{
public:
    SessionHolds() = default;

    // From now on the holds follow the controller's uploads: asked for as the first one
    // is about to start (the request out before avrdude is), let go once the last has
    // ended.
    void follow(DerErerivController *controller);

    // On X11, the session manager's question before it logs out (XSMP's commit request):
    // while uploads run, the window is closed as Quit closes it, so that the user gets
    // the same question, and the logout is cancelled.
    void askBeforeLogout(QWidget *window, DerErerivController *controller);

    SleepInhibitor &sleep() { return m_sleep; }
    LogoutInhibitor &logout() { return m_logout; }

private:
    SleepInhibitor m_sleep;
    LogoutInhibitor m_logout;
};
