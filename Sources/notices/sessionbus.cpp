#include "sessionbus.h"

#include "systemlog.h"

#include <QFile>
#include <QString>
#include <QtGlobal>

#include <sys/stat.h>

bool sessionBusIsThere()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    struct stat info = {};
    return !runtime.isEmpty() && ::stat((runtime + "/bus").constData(), &info) == 0 &&
           S_ISSOCK(info.st_mode);
}

bool keepSessionBusFromBeingLaunched()
{
    if (sessionBusIsThere())
        return false;
    // Newer libdbus knows "disabled:" as a bus turned off; older versions refuse it as
    // an address they cannot parse. Neither launches anything.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    return true;
}

void sayNoSessionBus()
{
    systemLog(QStringLiteral("No D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set and "
                             "$XDG_RUNTIME_DIR/bus does not exist): port notices are not shown"));
}
