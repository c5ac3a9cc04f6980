#include "sessionholds.h"

#include "dererivcontroller.h"

void SessionHolds::follow(DerErerivController *controller)
{
    for (SessionInhibitor *inhibitor :
         {static_cast<SessionInhibitor *>(&m_sleep), static_cast<SessionInhibitor *>(&m_logout)}) {
        QObject::connect(controller, &DerErerivController::uploadStarting, inhibitor,
                         [controller, inhibitor](const QString &port) {
                             inhibitor->setWriting(controller->runningUploadPorts() << port);
                         });
        QObject::connect(controller, &DerErerivController::runningUploadPortsChanged, inhibitor,
                         &SessionInhibitor::setWriting);
    }
}
