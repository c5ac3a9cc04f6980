#include "appshell.h"

#include "appdelegate.h"
#include "apppaths.h"
#include "dererivcontroller.h"
#include "mainwindow.h"
#include "noticewithdrawals.h"
#include "serialportmanager.h"

#include <QApplication>

AppShell::AppShell(const AppPaths &paths, SerialPortManager *serialPortManager)
    : m_delegate(std::make_unique<AppDelegate>()),
      m_withdrawals(std::make_unique<NoticeWithdrawals>())
{
    if (!serialPortManager)
        serialPortManager = SerialPortManager::shared();
    m_delegate->setSerialPortManager(serialPortManager);
    m_controller =
        std::make_unique<DerErerivController>(paths, serialPortManager, m_withdrawals.get());
    // Hot-plug changes wait while the file dialog runs, and only then: the port chosen
    // before it is looked at again once it has closed. With any other box open (the quit
    // question, About) an unplug still stops its upload at once.
    // The predicate goes with the controller: a shell that has gone leaves nothing behind
    // on a list that outlives it.
    serialPortManager->deferWhile(m_controller.get(), [controller = m_controller.get()] {
        return controller->isChoosingFile();
    });
    m_window = std::make_unique<MainWindow>();
    m_window->bind(m_controller.get(), m_delegate.get(), paths);
    m_delegate->awakeFromNib();
    // The delegate lets the ports go at quit; the notices still shown go then too.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, m_withdrawals.get(),
                     &NoticeWithdrawals::end);
}

AppShell::~AppShell()
{
    // The window's widgets go before the controller that refers to them.
    m_window.reset();
    m_controller.reset();
}
