#pragma once

// The app's window as the window tests have it: a umockdev testbed with USB serial ports
// from the start, a port list of the test's own, made after the testbed as its monitor
// must be, and the shell over both, from the build tree or another prefix. What the app
// logs is kept in log() instead of being written out. Make it in initTestCase(), once
// the application exists; the test binary runs under umockdev-wrapper.

#include "mockdevices.h"

#include "apppaths.h"
#include "appshell.h"
#include "dererivcontroller.h"
#include "mainwindow.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "systemlog.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QComboBox>
#include <QStringList>
#include <QTest>

#include <memory>

class WindowFixture
{
public:
    // A USB serial port for each name, with minor numbers 0, 1, … in the order given.
    explicit WindowFixture(const QStringList &portNames,
                           const AppPaths &paths = AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)))
        : m_previousSink(setLogSink([this](const QString &line) { m_log << line; })),
          m_devices(std::make_unique<MockDevices>())
    {
        for (int minor = 0; minor < portNames.size(); ++minor)
            m_syspaths << m_devices->addUsbSerial(portNames.at(minor), minor);
        m_ports = std::make_unique<SerialPortManager>();
        m_shell = std::make_unique<AppShell>(paths, m_ports.get());
    }
    ~WindowFixture()
    {
        // The shell may still log while it ends its uploads.
        m_shell.reset();
        m_ports.reset();
        setLogSink(m_previousSink);
    }
    WindowFixture(const WindowFixture &) = delete;
    WindowFixture &operator=(const WindowFixture &) = delete;

    // Shows the window and waits until it is on screen, or also the active window.
    [[nodiscard]] bool show(bool activate = false)
    {
        window()->show();
        if (!activate)
            return QTest::qWaitForWindowExposed(window());
#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
        // Before 6.5 the offscreen platform activates only what the application names.
        QApplication::setActiveWindow(window());
#endif
        window()->activateWindow();
        return QTest::qWaitForWindowActive(window());
    }

    MockDevices *devices() const { return m_devices.get(); }
    // The syspath of each port made at the start, in the order named.
    QString syspath(int port) const { return m_syspaths.at(port); }
    SerialPortManager *ports() const { return m_ports.get(); }
    AppShell *shell() const { return m_shell.get(); }
    MainWindow *window() const { return m_shell->window(); }
    Ui::MainWindow *ui() const { return m_shell->window()->ui(); }
    DerErerivController *controller() const { return m_shell->controller(); }
    QStringList &log() { return m_log; }

    // A choice's accessible description as the window sets it: before Qt 6.8 its value
    // leads, for Orca 43, which finds no value of a Qt 6.4 combo box on AT-SPI.
    static QString describedAs(const QComboBox *choice, const QString &description)
    {
        if (QT_VERSION >= QT_VERSION_CHECK(6, 8, 0) || choice->currentText().isEmpty())
            return description;
        return description.isEmpty() ? choice->currentText()
                                     : choice->currentText() + QStringLiteral(". ") + description;
    }

    // The listed port of that name, or none.
    SerialPort *listed(const QString &name) const
    {
        for (SerialPort *port : m_ports->availablePorts())
            if (port->name() == name)
                return port;
        return nullptr;
    }

    static QStringList itemsOf(const QComboBox *box)
    {
        QStringList items;
        for (int i = 0; i < box->count(); ++i)
            items << box->itemText(i);
        return items;
    }

private:
    QStringList m_log;
    LogSink m_previousSink;
    std::unique_ptr<MockDevices> m_devices;
    QStringList m_syspaths;
    std::unique_ptr<SerialPortManager> m_ports;
    std::unique_ptr<AppShell> m_shell;
};
