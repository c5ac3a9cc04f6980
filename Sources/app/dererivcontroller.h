#pragma once

#include "apppaths.h"
#include "device.h"
#include "serialportdelegate.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

class PortNotifier;
class QAbstractButton;
class QPlainTextEdit;
class QThread;
class QWidget;
#include "serialport.h"
class SerialPortManager;
class UploadRunner;

// The window's controller: the port list and the selected port, the profiles and the
// selected profile, the offered baud rates and the background queue for uploads.
// Lives on the main thread, as does everything it calls.
class DerErerivController : public QObject, public SerialPortDelegate
{
    Q_OBJECT
    Q_PROPERTY(SerialPort *serialPort READ serialPort WRITE setSerialPort NOTIFY serialPortChanged)
    Q_PROPERTY(int deviceIndex READ deviceIndex WRITE setDeviceIndex NOTIFY deviceChanged)
public:
    // Asks for a firmware file; an empty result means the user cancelled.
    using FileChooser = std::function<QString(QWidget *parent)>;

    DerErerivController(const AppPaths &paths, SerialPortManager *serialPortManager,
                        QObject *parent = nullptr);
    ~DerErerivController() override;

    QThread *bgQueue() const;
    SerialPortManager *serialPortManager() const { return m_serialPortManager; }
    QList<int> availableBaudRates() const { return m_availableBaudRates; }
    const std::vector<Device> &availableDevices() const { return m_availableDevices; }

    // The selected profile, or none when the catalogue gave no profile.
    const Device *device() const;
    int deviceIndex() const { return m_deviceIndex; }
    void setDeviceIndex(int index);

    SerialPort *serialPort() const { return m_serialPort; }
    void setSerialPort(SerialPort *port);

    QPlainTextEdit *receivedDataTextView() const;
    void setReceivedDataTextView(QPlainTextEdit *view);
    QAbstractButton *openCloseButton() const;
    void setOpenCloseButton(QAbstractButton *button);

    void setFileChooser(FileChooser chooser) { m_fileChooser = std::move(chooser); }

    // Actions of the window's two buttons.
    void openOrClosePort();
    void sendFileButtonAction();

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

private:
    QString missingSelection() const;
    void uploadFinished(int upload);

    AppPaths m_paths;
    UploadRunner *m_uploads = nullptr;
    SerialPortManager *m_serialPortManager = nullptr;
    QList<int> m_availableBaudRates;
    std::vector<Device> m_availableDevices;
    int m_deviceIndex = -1;
    SerialPort *m_serialPort = nullptr;
    PortNotifier *m_notifier = nullptr;
    QPointer<QPlainTextEdit> m_receivedDataTextView;
    QPointer<QAbstractButton> m_openCloseButton;
    FileChooser m_fileChooser;
    QHash<int, QPointer<SerialPort>> m_uploadPorts; // the port each running upload writes to
};
