#include "sessionholds.h"

#include "dererivcontroller.h"

#include <QGuiApplication>
#include <QPointer>
#include <QSessionManager>
#include <QWidget>

void SessionHolds::follow(DerErerivController *controller)
{
    for (SessionInhibitor *inhibitor :
         {static_cast<SessionInhibitor *>(&m_sleep), static_cast<SessionInhibitor *>(&m_logout)}) {
        QObject::connect(controller, &DerErerivController::uploadStarting, inhibitor,
                         [controller, inhibitor](const QString &port) {
                             QStringList ports = controller->runningUploadPorts();
                             // A touched board's sketch port is listed from the press on.
                             if (!ports.contains(port))
                                 ports << port;
                             inhibitor->setWriting(ports);
                         });
        QObject::connect(controller, &DerErerivController::runningUploadPortsChanged, inhibitor,
                         &SessionInhibitor::setWriting);
    }
}

void SessionHolds::askBeforeLogout(QWidget *window, DerErerivController *controller)
{
    QObject::connect(
        qApp, &QGuiApplication::commitDataRequest, controller,
        [window = QPointer<QWidget>(window), controller](QSessionManager &manager) {
            if (!window || controller->runningUploadPorts().isEmpty())
                return;
            // Asks the session manager first; the answer may take a moment.
            if (!manager.allowsInteraction())
                return;
            manager.cancel();
            manager.release();
            // After the session manager's call has returned: the question is the window's.
            QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
}
