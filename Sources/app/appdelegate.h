#pragma once

#include <QObject>
#include <QPointer>

class QMainWindow;
class QMimeData;
class SerialPortManager;

// The application's delegate: quits when the window closes, closes the ports on the way
// out (it alone does, in the list's order, each port's delegate told as of a removal),
// and logs file drags over the window without acting on them. Main thread only; the
// manager and the window are not owned.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    // Subscribes to the application's quit.
    explicit AppDelegate(QObject *parent = nullptr);

    void setSerialPortManager(SerialPortManager *manager) { m_serialPortManager = manager; }

    QMainWindow *window() const { return m_window; }
    void setWindow(QMainWindow *window) { m_window = window; }

    // Once the window is set: it takes drops, and closing it quits.
    void awakeFromNib();
    // A drag carrying file names entered the window: the action to offer.
    Qt::DropAction draggingEntered(const QMimeData *data);
    // The user released such a drag over the window: logs the file names, nothing more.
    void prepareForDragOperation(const QMimeData *data);
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
    // On the application's quit: closes every listed port.
    void applicationWillTerminate();

    // Whether a drag is one the window takes: file names only.
    static bool carriesFileNames(const QMimeData *data);

private:
    SerialPortManager *m_serialPortManager = nullptr;
    QPointer<QMainWindow> m_window;
};
