#pragma once

#include <QMainWindow>

#include <QPointer>

#include <memory>

namespace Ui {
class MainWindow;
}
class Announcer;
class AppDelegate;
class AppPaths;
class DerErerivController;
class PortListModel;
class QComboBox;
class QLabel;
class QMessageBox;
class QModelIndex;
class SerialPort;

// The one window, from Resources/mainwindow.ui. It only shows the controller's state
// and forwards the user's choices and presses; drags go to the application delegate.
// Writing flash must not end by accident: Stop is guarded (StopGuard), a choice takes
// the wheel only with the focus (WheelGuard), and closing while uploads run asks first.
// Main thread only.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    Ui::MainWindow *ui() const { return m_ui.get(); }
    // The status line: the window's own words, and the uploads that run.
    QLabel *messageLabel() const { return m_messageLabel; }
    QLabel *uploadsLabel() const { return m_uploadsLabel; }

    // Once: connects the outlets, actions and bindings, as loading the interface file
    // does; neither is owned. The paths give the avrdude that the About box names.
    void bind(DerErerivController *controller, AppDelegate *delegate, const AppPaths &paths);

protected:
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void bindOpenClose();
    void bindUpload();
    void bindStop();
    void bindMenus(const AppPaths &paths);
    void bindMessages();
    void bindConsole();
    void bindProfileChoice();
    void bindBaudChoice();
    void bindPortChoice();
    void fitConsole(int linesWidth, int characterWidth, int lineSpacing);
    void settleAfterFirstPaint();
    void showIcon();
    void showPortCount();
    void showSelectedPort();
    void showSerialPort(SerialPort *port);
    void showChangedPorts(const QModelIndex &first, const QModelIndex &last);
    void choosePort(int row);
    void describeConsole();
    void showPortOpen(bool open);
    void showProfile();
    void showProfileHint();
    void describeProfileChoice();
    void describeChoice(QComboBox *choice, const QString &description);
    void showStop();
    void showRunningUploads(const QStringList &ports);
    void showMessage(const QString &message);
    // What a message is about; it goes once that is gone.
    enum class MessageLasts { UntilNextAction, UntilChoiceChanges, WhileUploadRuns, UntilBootloader };
    void dropMessage(MessageLasts until);
    void upload();
    void openCloseToggled(bool checked);
    void openOrClosePort();
    void applyBaudRate();
    void showAbout();
    void askBeforeQuitting(const QStringList &ports);
    void askAbout(QMessageBox *question, const QStringList &ports);
    void quitOnceUploadsEnded();

    std::unique_ptr<Ui::MainWindow> m_ui;
    QLabel *m_messageLabel = nullptr;
    QLabel *m_uploadsLabel = nullptr;
    Announcer *m_announcer = nullptr;
    MessageLasts m_messageLasts = MessageLasts::UntilNextAction;
    DerErerivController *m_controller = nullptr;
    AppDelegate *m_delegate = nullptr;
    PortListModel *m_portList = nullptr;
    QString m_avrdudePath;
    QString m_portUsbId; // "vvvv:pppp", or nothing
    QString m_boardLine; // the selected port's line under the choice, as last said
    QPointer<QMessageBox> m_about;
    QPointer<QMessageBox> m_quitQuestion;
    bool m_quitWhenUploadsEnd = false;
    bool m_quitAnswered = false;
    bool m_painted = false;
};
