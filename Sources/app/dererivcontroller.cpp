#include "dererivcontroller.h"

#include "catalogue.h"
#include "portnotifier.h"
#include "portuploads.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "systemlog.h"
#include "uploadcommand.h"
#include "uploadconsole.h"
#include "uploadlock.h"
#include "uploadrunner.h"

#include <QAbstractButton>
#include <QFile>
#include <QFileDialog>
#include <QPlainTextEdit>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

QString chooseFirmwareFile(QWidget *parent)
{
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

// Bytes as a hex dump in groups of four, e.g. <68656c6c 6f0d0a>.
QString describeBytes(const QByteArray &data)
{
    QString text = QStringLiteral("<");
    const QByteArray hex = data.toHex();
    for (qsizetype i = 0; i < hex.size(); i += 8) {
        if (i > 0)
            text += QLatin1Char(' ');
        text += QString::fromLatin1(hex.mid(i, 8));
    }
    return text + QLatin1Char('>');
}

} // namespace

DerErerivController::DerErerivController(const AppPaths &paths,
                                         SerialPortManager *serialPortManager,
                                         NoticeWithdrawals *withdrawals, QObject *parent)
    : QObject(parent), m_paths(paths), m_uploads(new PortUploads(this)),
      m_serialPortManager(serialPortManager), m_availableBaudRates{57600},
      m_availableDevices(loadCatalogue(paths.resourcePath(QStringLiteral("devices.json")))),
      m_notifier(
          new PortNotifier(paths.resourcePath(QStringLiteral("dereriv.svg")), withdrawals, this)),
      m_fileChooser(chooseFirmwareFile)
{
    if (!m_availableDevices.empty())
        m_deviceIndex = 0;
    connect(m_uploads, &PortUploads::startFailed, this, &DerErerivController::uploadStartFailed);
    connect(m_uploads, &PortUploads::ended, this, &DerErerivController::uploadEnded);
    connect(m_serialPortManager, &SerialPortManager::portsConnected, this,
            &DerErerivController::serialPortsWereConnected);
    connect(m_serialPortManager, &SerialPortManager::portsDisconnected, this,
            &DerErerivController::serialPortsWereDisconnected);
}

DerErerivController::~DerErerivController()
{
    // Its children end now, while what they tell at their end can still reach us.
    delete m_uploads;
    m_uploads = nullptr;
    // The port outlives us and must not call into a destroyed delegate.
    if (m_serialPort && m_serialPort->delegate() == this)
        m_serialPort->setDelegate(nullptr);
}

void DerErerivController::setFileChooser(FileChooser chooser)
{
    m_fileChooser = chooser ? std::move(chooser) : FileChooser(chooseFirmwareFile);
}

QThread *DerErerivController::bgQueue() const
{
    return m_uploads->runner()->backgroundThread();
}

const Device *DerErerivController::device() const
{
    if (m_deviceIndex < 0 || m_deviceIndex >= int(m_availableDevices.size()))
        return nullptr;
    return &m_availableDevices[m_deviceIndex];
}

void DerErerivController::setDeviceIndex(int index)
{
    if (index < 0 || index >= int(m_availableDevices.size()))
        index = -1;
    if (index == m_deviceIndex)
        return;
    m_deviceIndex = index;
    emit deviceChanged();
}

void DerErerivController::setSerialPort(SerialPort *port)
{
    if (port == m_serialPort.data())
        return;
    if (m_serialPort) {
        // Still our port while it closes, so a failed close reaches our error handler.
        m_serialPort->close();
        m_serialPort->setDelegate(nullptr);
    }
    if (m_serialPort)
        disconnect(m_serialPort, &QObject::destroyed, this, nullptr);
    m_serialPort = port;
    if (m_serialPort) {
        m_serialPort->setDelegate(this);
        connect(m_serialPort, &QObject::destroyed, this,
                &DerErerivController::selectedPortDestroyed);
    }
    emit serialPortChanged(m_serialPort);
    updateUploadRunningOnSelectedPort();
    updateSerialPortOpen();
}

void DerErerivController::selectedPortDestroyed()
{
    // The QPointer is already clear; the window and the Stop button must hear of it.
    emit serialPortChanged(nullptr);
    updateUploadRunningOnSelectedPort();
    updateSerialPortOpen();
}

QPlainTextEdit *DerErerivController::receivedDataTextView() const
{
    return m_receivedDataTextView;
}

void DerErerivController::setReceivedDataTextView(QPlainTextEdit *view)
{
    m_receivedDataTextView = view;
    m_uploads->setConsole(view);
}

QAbstractButton *DerErerivController::openCloseButton() const
{
    return m_openCloseButton;
}

void DerErerivController::setOpenCloseButton(QAbstractButton *button)
{
    m_openCloseButton = button;
}

void DerErerivController::openOrClosePort()
{
    if (!m_serialPort)
        return;
    if (m_serialPort->isOpen())
        m_serialPort->close();
    else
        m_serialPort->open();
    updateSerialPortOpen();
}

void DerErerivController::updateSerialPortOpen()
{
    // The port tells nothing of its own opening and closing; whatever changes it here
    // (the action, a new selection, a removal) comes through this controller.
    const bool open = m_serialPort && m_serialPort->isOpen();
    if (open == m_serialPortOpen)
        return;
    m_serialPortOpen = open;
    emit serialPortOpenChanged(open);
}

void DerErerivController::say(const QString &message)
{
    systemLog(message);
    emit messageSaid(message);
}

QString DerErerivController::missingSelection() const
{
    const Device *profile = device();
    // Nothing to select: the user has to plug the board in first, not look for a port.
    if (!m_serialPort && m_serialPortManager->availablePorts().isEmpty())
        return tr("No serial port found: connect your board.");
    if (!m_serialPort && !profile)
        return tr("Select a serial port and a device profile before uploading.");
    if (!m_serialPort)
        return tr("Select a serial port before uploading.");
    if (!profile)
        return tr("Select a device profile before uploading.");
    QStringList missing;
    if (profile->device_type().isEmpty())
        missing << QStringLiteral("\"device\"");
    if (profile->programmer().isEmpty())
        missing << QStringLiteral("\"programmer\"");
    if (profile->baud().isEmpty())
        missing << QStringLiteral("\"baud\"");
    if (!missing.isEmpty())
        return tr("The device profile \"%1\" lacks %2 in devices.json; select another profile.")
            .arg(profile->description(), missing.join(QStringLiteral(", ")));
    return {};
}

void DerErerivController::sendFileButtonAction()
{
    // The font belongs to the whole view and is set only when it differs: setting it
    // again would lay out the console's whole text anew on every press.
    if (m_receivedDataTextView) {
        if (const QFont font = UploadConsole::font(); m_receivedDataTextView->font() != font)
            m_receivedDataTextView->setFont(font);
    }

    // Refuse before the dialog: choosing a file only to be told to pick a port wastes
    // the user's time, and avrdude must never see an empty part, programmer or port.
    if (const QString refused = refusal(QString()); !refused.isEmpty()) {
        say(refused);
        return;
    }

    const QString hexPath =
        m_fileChooser(m_receivedDataTextView ? m_receivedDataTextView->window() : nullptr);
    if (hexPath.isEmpty())
        return;
    // Hot-plug events wait while the dialog runs, but its nested event loop still lets
    // the selection change, or another upload to the port start.
    if (const QString refused = refusal(hexPath); !refused.isEmpty()) {
        say(refused);
        return;
    }
    UploadLock lock = UploadLock::take(m_serialPort->path());
    if (lock.state() == UploadLock::State::TakenElsewhere) {
        say(runningElsewhere());
        return;
    }
    // No node to look at, or no socket: avrdude tells of the one, and the other is no
    // reason to refuse the upload.
    if (lock.state() == UploadLock::State::Unavailable && lock.error() != ENOENT &&
        lock.error() != ENOTDIR)
        systemLog(
            QStringLiteral("Uploading to %1 without the machine-wide lock: %2")
                .arg(m_serialPort->path(), QString::fromLocal8Bit(std::strerror(lock.error()))));

    systemLog(QString());
    const QString program = m_paths.auxiliaryExecutable(QStringLiteral("avrdude"));
    const QString workingDirectory = m_paths.resourcePath(QStringLiteral("etc"));
    systemLog(program);
    systemLog(workingDirectory);
    m_uploads->start(m_serialPort, std::move(lock), program, workingDirectory,
                     avrdudeArguments(*device(), m_serialPort->path(), hexPath));
    emit runningUploadPortsChanged(runningUploadPorts());
    updateUploadRunningOnSelectedPort();
}

QString DerErerivController::refusal(const QString &hexPath) const
{
    if (const QString missing = missingSelection(); !missing.isEmpty())
        return missing;
    if (m_uploads->isRunningOn(m_serialPort->path()))
        return tr("An upload to %1 is already running.").arg(m_serialPort->name());
    // Only a look: the lock is taken once the file is chosen, and not held while the
    // user looks for it.
    if (UploadLock::take(m_serialPort->path()).state() == UploadLock::State::TakenElsewhere)
        return runningElsewhere();
    // avrdude would read a FIFO or /dev/zero for ever with nothing to show. A path that
    // cannot be examined is left to avrdude, which says why it cannot read it.
    struct stat info = {};
    if (!hexPath.isEmpty() && ::stat(QFile::encodeName(hexPath).constData(), &info) == 0 &&
        !S_ISREG(info.st_mode))
        return tr("Not uploading %1: it is not a regular file.").arg(hexPath);
    return {};
}

QString DerErerivController::runningElsewhere() const
{
    return tr("An upload to %1 is already running in another Dereriv window.")
        .arg(m_serialPort->name());
}

QStringList DerErerivController::runningUploadPorts() const
{
    return m_uploads->portNames();
}

void DerErerivController::stopUpload()
{
    if (m_serialPort)
        m_uploads->stop(m_serialPort->path(), PortUploads::Ending::Stopped);
}

void DerErerivController::stopAllUploads()
{
    m_uploads->stopAll(PortUploads::Ending::Stopped);
}

void DerErerivController::uploadStartFailed(const QString &reason)
{
    say(tr("Could not start %1: %2")
            .arg(m_paths.auxiliaryExecutable(QStringLiteral("avrdude")), reason));
}

void DerErerivController::uploadEnded(const QString &portName, PortUploads::Ending why)
{
    // Said once its last output is shown, so that nothing of it follows the words.
    if (why == PortUploads::Ending::Stopped)
        say(tr("Upload to %1 stopped.").arg(portName));
    else if (why == PortUploads::Ending::PortRemoved)
        say(tr("Upload to %1 stopped: the port was removed.").arg(portName));
    emit runningUploadPortsChanged(runningUploadPorts());
    updateUploadRunningOnSelectedPort();
}

void DerErerivController::updateUploadRunningOnSelectedPort()
{
    const bool running = m_serialPort && m_uploads->isRunningOn(m_serialPort->path());
    if (running == m_uploadRunningOnSelectedPort)
        return;
    m_uploadRunningOnSelectedPort = running;
    emit uploadRunningOnSelectedPortChanged(running);
}

void DerErerivController::serialPortsWereConnected(const QList<SerialPort *> &ports)
{
    postUserNotificationForConnectedPorts(ports);
}

void DerErerivController::serialPortsWereDisconnected(const QList<SerialPort *> &ports)
{
    // The board is gone: avrdude would write into a hung-up line, and on some it spins
    // there for minutes, keeping the port from the next upload once the board is back.
    for (SerialPort *port : ports)
        m_uploads->stop(port->path(), PortUploads::Ending::PortRemoved);
    postUserNotificationForDisconnectedPorts(ports);
}

void DerErerivController::postUserNotificationForConnectedPorts(const QList<SerialPort *> &ports)
{
    for (SerialPort *port : ports)
        m_notifier->post(tr("Serial Port Connected"),
                         tr("Serial Port %1 was connected to this computer.").arg(port->name()));
}

void DerErerivController::postUserNotificationForDisconnectedPorts(const QList<SerialPort *> &ports)
{
    for (SerialPort *port : ports)
        m_notifier->post(
            tr("Serial Port Disconnected"),
            tr("Serial Port %1 was disconnected from this computer.").arg(port->name()));
}

void DerErerivController::serialPortDidReceiveData(SerialPort *, const QByteArray &data)
{
    systemLog(describeBytes(data));
}

void DerErerivController::serialPortWasRemovedFromSystem(SerialPort *)
{
    // The open/close button keeps its title: it still opens and closes the next port.
    setSerialPort(nullptr);
}

void DerErerivController::serialPortDidEncounterError(SerialPort *port,
                                                      const SerialPortError &error)
{
    systemLog(QStringLiteral("Serial port %1 encountered an error: %2")
                  .arg(port ? port->name() : QString(), error.toString()));
}
