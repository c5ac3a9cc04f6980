#pragma once

#include <QMainWindow>

#include <QPointer>

#include <memory>

namespace Ui {
class MainWindow;
}
class AppDelegate;
class AppPaths;
class DerErerivController;
class QMessageBox;

// The one window, from Resources/mainwindow.ui. It only shows the controller's state
// and forwards the user's choices and presses; drags go to the application delegate.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    Ui::MainWindow *ui() const { return m_ui.get(); }

    // Connects the outlets, actions and bindings, as loading the interface file does.
    // The paths give the window's icon and the avrdude that the About box names.
    void bind(DerErerivController *controller, AppDelegate *delegate, const AppPaths &paths);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void showPorts();
    void showSelectedPort();
    void applyBaudRate();
    void showAbout();

    std::unique_ptr<Ui::MainWindow> m_ui;
    DerErerivController *m_controller = nullptr;
    AppDelegate *m_delegate = nullptr;
    QString m_avrdudePath;
    QPointer<QMessageBox> m_about;
};
