#pragma once

#include <QObject>

#include <memory>

class AppDelegate;
class AppPaths;
class DerErerivController;
class MainWindow;
class NoticeWithdrawals;
class SerialPortManager;

// What loading the main interface file makes: the window, the application delegate and
// the window's controller, connected to each other; and the port notices' withdrawals,
// which outlive the controller's notifier and are ended as the application quits.
class AppShell
{
public:
    AppShell(const AppPaths &paths, SerialPortManager *serialPortManager = nullptr);
    ~AppShell();

    MainWindow *window() const { return m_window.get(); }
    AppDelegate *delegate() const { return m_delegate.get(); }
    DerErerivController *controller() const { return m_controller.get(); }

private:
    std::unique_ptr<AppDelegate> m_delegate;
    std::unique_ptr<NoticeWithdrawals> m_withdrawals;
    std::unique_ptr<DerErerivController> m_controller;
    std::unique_ptr<MainWindow> m_window;
};
