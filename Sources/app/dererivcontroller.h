#pragma once

#include "apppaths.h"
#include "device.h"
#include "portuploads.h"
#include "serialport.h"
#include "serialportdelegate.h"
#include "serialportinfo.h"
#include "uploadlock.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <vector>

class LockLook;
class NoticeWithdrawals;
class PortNotifier;
class QAbstractButton;
class QPlainTextEdit;
class UploadRunner;
class QThread;
class QWidget;
class SerialPortManager;

// The window's controller: the port list and the selected port, the profiles and the
// selected profile, the offered baud rates and the uploads. Main thread only, as is
// everything it calls. One upload per device on the whole machine: each holds the
// board (BoardHold) until it ends, and one that another copy holds is refused. The
// selected port is only referred to: destroyed, the selection becomes none. The
// window's own words (a refusal, a failed start) go to messageSaid() and the system
// log, never into the console, which holds what avrdude writes.
//
// A press that passes the refusals makes one UploadJob in PortUploads, which takes it
// from there to its end; this asks whether a port is busy and tells jobs to stop. A
// touched board's sketch port stays selected through the reset (its leaving is not a
// removal) and is selected again if it comes back.
class DerErerivController : public QObject, public SerialPortDelegate
{
    Q_OBJECT
    Q_PROPERTY(SerialPort *serialPort READ serialPort WRITE setSerialPort NOTIFY serialPortChanged)
    Q_PROPERTY(int deviceIndex READ deviceIndex WRITE setDeviceIndex NOTIFY deviceChanged)
public:
    // Asks for a firmware file; an empty result means the user cancelled.
    using FileChooser = std::function<QString(QWidget *parent)>;

    // withdrawals: where the port notices are withdrawn from (see PortNotifier), not owned.
    DerErerivController(const AppPaths &paths, SerialPortManager *serialPortManager,
                        NoticeWithdrawals *withdrawals = nullptr, QObject *parent = nullptr);
    ~DerErerivController() override;

    QThread *bgQueue() const;
    // What runs the uploads' children, for the lost display's wait.
    UploadRunner *uploadRunner() const;
    SerialPortManager *serialPortManager() const { return m_serialPortManager; }
    QList<int> availableBaudRates() const { return m_availableBaudRates; }
    const std::vector<Device> &availableDevices() const { return m_availableDevices; }

    // Why the catalogue gave no profile, in a sentence for the window that names the
    // file to mend; empty when it gave some.
    QString catalogueProblem() const { return m_catalogueProblem; }
    // The selected profile, or none when the catalogue gave no profile.
    const Device *device() const;
    int deviceIndex() const { return m_deviceIndex; }
    void setDeviceIndex(int index);

    SerialPort *serialPort() const { return m_serialPort.data(); }
    void setSerialPort(SerialPort *port);

    // Kept as the window's outlet; nothing here reads it.
    QPlainTextEdit *receivedDataTextView() const;
    // The console: it shows every upload's output, and the file dialog opens over its
    // window. Not owned.
    void setReceivedDataTextView(QPlainTextEdit *view);
    // Kept as the window's outlet; nothing here reads it.
    QAbstractButton *openCloseButton() const;
    void setOpenCloseButton(QAbstractButton *button);

    // None: the app's own file dialog.
    void setFileChooser(FileChooser chooser);

    // Actions of the window's buttons.
    void openOrClosePort();
    void sendFileButtonAction();
    // How long a press waits for the look at the board's lock before the file dialog.
    static constexpr std::chrono::milliseconds lookBeforeChoosing{300};
    // Looks at the selected port's lock before a press that seems to come (the port just
    // selected, Upload focused or pointed at), unless a look at it is already under way.
    // A press then waits only when the last look found the board held.
    void lookAtBoardAhead();
    static constexpr std::chrono::milliseconds lookAheadBound{2000};
    bool isLookingAhead() const { return !m_lookingAt.isEmpty(); }
    // Stops the upload to the selected port, if one runs. It counts as running until
    // its child has exited and all of its output is shown.
    void stopUpload();
    void stopAllUploads();
    bool isUploadRunningOnSelectedPort() const { return m_uploadRunningOnSelectedPort; }
    // The ports being written, by name, in the order their uploads started.
    QStringList runningUploadPorts() const;
    bool isSerialPortOpen() const { return m_serialPortOpen; }
    // The firmware file dialog runs: port arrivals and departures wait meanwhile.
    bool isChoosingFile() const { return m_choosingFile; }

    // Port list events.
    void serialPortsWereConnected(const QList<SerialPort *> &ports);
    void serialPortsWereDisconnected(const QList<SerialPort *> &ports);
    void postUserNotificationForConnectedPorts(const QList<SerialPort *> &ports);
    void postUserNotificationForDisconnectedPorts(const QList<SerialPort *> &ports);

    // The selected port's events.
    void serialPortDidReceiveData(SerialPort *port, const QByteArray &data) override;
    void serialPortWasRemovedFromSystem(SerialPort *port) override;
    void serialPortDidEncounterError(SerialPort *port, const SerialPortError &error) override;

signals:
    void serialPortChanged(SerialPort *port);
    void deviceChanged();
    // An upload to the selected port started or ended, or the selection changed.
    void uploadRunningOnSelectedPortChanged(bool running);
    void runningUploadPortsChanged(const QStringList &ports);
    // Just before avrdude is started to the port, which runningUploadPorts() does not
    // list yet: what must be asked for before the board is written is asked for here.
    void uploadStarting(const QString &portName);
    // The selected port was opened or closed, or another one was selected.
    void serialPortOpenChanged(bool open);
    // One sentence of the window's own, already in the system log.
    void messageSaid(const QString &message);
    // A touch found its board's bootloader: avrdude starts on that port now.
    void bootloaderReached();

private:
    void say(const QString &message);
    QString missingSelection() const;
    // Why no upload to the selected port can start now, or nothing.
    QString refusalBeforeChoosing() const;
    // Why another holder of the board keeps the upload out, as far as a look finds within
    // lookBeforeChoosing; nothing when none holds it or the look ran out of time.
    QString refusalOfHolder();
    // The last look ahead or before choosing found the selected port's board held.
    bool heldWhenLastLooked() const;
    void rememberLook(const QString &path, UploadLock::Look look);
    // Says a refusal that is not empty; true when it did.
    bool refused(const QString &refusal);
    void useConsoleFont();
    // The file dialog, then the world looked at again: empty when the user cancelled or
    // the board was unplugged or replaced meanwhile (said).
    QString chooseFile();
    void uploadStartFailed(const QString &reason);
    // A sketch's port kept selected through a touch is let go once the touch and its
    // upload are over, if it did not come back meanwhile.
    void dropAbsentSelection(SerialPort *sketch);
    void selectedPortDestroyed();
    void updateUploadRunningOnSelectedPort();
    void updateSerialPortOpen();

    AppPaths m_paths;
    PortUploads *m_uploads = nullptr;
    SerialPortManager *m_serialPortManager = nullptr;
    QList<int> m_availableBaudRates;
    std::vector<Device> m_availableDevices;
    int m_deviceIndex = -1;
    QString m_catalogueProblem;
    QPointer<SerialPort> m_serialPort;
    PortNotifier *m_notifier = nullptr;
    QPointer<QPlainTextEdit> m_receivedDataTextView;
    QPointer<QAbstractButton> m_openCloseButton;
    FileChooser m_fileChooser;
    bool m_uploadRunningOnSelectedPort = false;

    bool m_serialPortOpen = false;
    bool m_choosingFile = false;

    LockLook *m_lookAhead = nullptr;
    // The port the look ahead is about while it runs.
    QString m_lookingAt;
    // The last answer of a look and the port it is about; GaveUp when none is known.
    QString m_lookedAt;
    UploadLock::Look m_lastLook = UploadLock::Look::GaveUp;
};
