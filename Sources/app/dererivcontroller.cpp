#include "dererivcontroller.h"

#include "catalogue.h"
#include "locklook.h"
#include "portnotifier.h"
#include "portuploads.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "systemlog.h"
#include "uploadconsole.h"
#include "uploadrunner.h"
#include "uploadtexts.h"

#include <QAbstractButton>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QPointer>

#include <utility>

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
    : QObject(parent), m_paths(paths), m_uploads(new PortUploads(serialPortManager, this)),
      m_serialPortManager(serialPortManager), m_availableBaudRates{57600},
      m_notifier(
          new PortNotifier(paths.resourcePath(QStringLiteral("dereriv.svg")), withdrawals, this)),
      m_fileChooser(chooseFirmwareFile)
{
    const QString catalogue = paths.resourcePath(QStringLiteral("devices.json"));
    QString whyNone;
    m_availableDevices = loadCatalogue(catalogue, &whyNone);
    if (!m_availableDevices.empty())
        m_deviceIndex = 0;
    else
        m_catalogueProblem =
            tr("No device profiles: %1. Correct it and start Dereriv again.").arg(whyNone);
    connect(m_uploads, &PortUploads::startFailed, this, &DerErerivController::uploadStartFailed);
    connect(m_uploads, &PortUploads::touchedSketchLetGo, this,
            &DerErerivController::dropAbsentSelection);
    connect(m_serialPortManager, &SerialPortManager::portsConnected, this,
            &DerErerivController::serialPortsWereConnected);
    connect(m_serialPortManager, &SerialPortManager::portsDisconnected, this,
            &DerErerivController::serialPortsWereDisconnected);
    connect(m_uploads, &PortUploads::said, this, &DerErerivController::say);
    connect(m_uploads, &PortUploads::uploadStarting, this, &DerErerivController::uploadStarting);
    connect(m_uploads, &PortUploads::bootloaderReached, this,
            &DerErerivController::bootloaderReached);
    connect(m_uploads, &PortUploads::runningUploadPortsChanged, this,
            [this](const QStringList &ports) {
                emit runningUploadPortsChanged(ports);
                updateUploadRunningOnSelectedPort();
            });
    m_lookAhead = new LockLook(this);
    connect(m_lookAhead, &LockLook::answered, this, [this](UploadLock::Look look) {
        rememberLook(std::exchange(m_lookingAt, QString()), look);
    });
    // A port just selected is the one an upload is about to be pressed for.
    connect(this, &DerErerivController::serialPortChanged, this,
            &DerErerivController::lookAtBoardAhead);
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

UploadRunner *DerErerivController::uploadRunner() const
{
    return m_uploads->runner();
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
    if (port)
        m_uploads->forgetReturningSketch(); // the user chose another, or it came back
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
    // Closing the port mid-upload hands nothing over (see BoardHold); should the hold
    // have been lost all the same, the upload says so.
    m_uploads->confirmHolds();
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
    // Nothing in the window can make a profile: the catalogue has to be mended.
    if (m_availableDevices.empty())
        return m_catalogueProblem;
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
    useConsoleFont();
    // Refuse before the dialog: choosing a file only to be told to pick a port wastes
    // the user's time, and avrdude must never see an empty part, programmer or port.
    if (refused(refusalBeforeChoosing()))
        return;
    // A board found free, or not yet looked at (a look still under way when another user
    // fills /proc/locks), goes to the dialog at once: the lock at start decides. A board
    // found held is looked at again, as it may have been let go since.
    if (heldWhenLastLooked() && refused(refusalOfHolder()))
        return;
    const QString hexPath = chooseFile();
    if (hexPath.isEmpty())
        return;
    // The dialog's nested event loop still lets the selection change, or another upload
    // to the port start.
    if (refused(refusalBeforeChoosing()) || refused(UploadTexts::refusalOfFile(hexPath, *device())))
        return;
    // Taken last, just before the upload starts: taking it opens the board's node.
    // A touch lets go of the board for its reset, whose close must be the port's last: the
    // port's open file is not to be kept then.
    const bool touch = device()->reset() == Device::Reset::Touch1200;
    BoardHold hold = BoardHold::take(m_serialPort->path(), touch ? nullptr : m_serialPort.data());
    if (hold.state() == UploadLock::State::TakenElsewhere) {
        say(UploadTexts::runningElsewhere(m_serialPort->name(), hold.holder()));
        return;
    }
    hold.logWhenUnavailable(m_serialPort->path());
    m_uploads->start({m_serialPort, std::move(hold), hexPath, *device(),
                      m_paths.auxiliaryExecutable(QStringLiteral("avrdude")),
                      m_paths.resourcePath(QStringLiteral("etc"))});
    // A touch closes the port first.
    updateSerialPortOpen();
}

void DerErerivController::useConsoleFont()
{
    // The font belongs to the whole view and is set only when it differs: setting it
    // again would lay out the console's whole text anew on every press.
    if (m_receivedDataTextView) {
        if (const QFont font = UploadConsole::font(); m_receivedDataTextView->font() != font)
            m_receivedDataTextView->setFont(font);
    }
}

bool DerErerivController::refused(const QString &refusal)
{
    if (refusal.isEmpty())
        return false;
    say(refusal);
    return true;
}

QString DerErerivController::chooseFile()
{
    // The board the user meant, as it is when the dialog opens.
    const QString portName = m_serialPort->name();
    const QString portPath = m_serialPort->path();
    const quint64 portChanges = m_serialPortManager->changesAt(portPath);
    const QPointer<SerialPort> chosenFor = m_serialPort;
    m_choosingFile = true;
    const QString hexPath =
        m_fileChooser(m_receivedDataTextView ? m_receivedDataTextView->window() : nullptr);
    m_choosingFile = false;
    // Hot-plug events waited while the dialog ran: the world as it is now comes first.
    m_serialPortManager->handleWaitingEvents();
    if (hexPath.isEmpty())
        return {};
    // The name alone says nothing: another board, or the same one plugged in again
    // (which resets it), may be there now.
    if (!chosenFor || m_serialPort != chosenFor ||
        m_serialPortManager->changesAt(portPath) != portChanges) {
        say(UploadTexts::replacedWhileChoosing(portName));
        return {};
    }
    return hexPath;
}

QString DerErerivController::refusalBeforeChoosing() const
{
    if (const QString missing = missingSelection(); !missing.isEmpty())
        return missing;
    if (m_uploads->isBusy(m_serialPort))
        return UploadTexts::alreadyRunning(m_serialPort->name());
    return {};
}

QString DerErerivController::refusalOfHolder()
{
    // Only a look, which never opens the node: the lock is taken once the file is chosen,
    // and not held while the user looks for it. /proc/locks is as long as any user makes
    // it, so the look runs on a thread of its own while the window paints; past its bound
    // the dialog comes all the same, and the lock at start decides.
    LockLook look;
    QEventLoop waiting;
    std::optional<UploadLock::Holder> holder;
    UploadLock::Look answered = UploadLock::Look::GaveUp;
    connect(&look, &LockLook::answered, &waiting,
            [&](UploadLock::Look answer, const UploadLock::Holder &found) {
                answered = answer;
                if (answer == UploadLock::Look::Taken)
                    holder = found;
                waiting.quit();
            });
    const QString path = m_serialPort->path();
    look.start(path, lookBeforeChoosing);
    // Clicks and keys wait for the answer: no second press starts meanwhile.
    waiting.exec(QEventLoop::ExcludeUserInputEvents);
    rememberLook(path, answered);
    // Hot-plug events came meanwhile: the port may have left.
    if (const QString refusal = refusalBeforeChoosing(); !refusal.isEmpty())
        return refusal;
    return holder ? UploadTexts::runningElsewhere(m_serialPort->name(), *holder) : QString();
}

void DerErerivController::lookAtBoardAhead()
{
    // Every look reads /proc/locks, which holds up every flock on the machine while the
    // kernel writes it out: only on a sign of a press, never on a timer, one at a time.
    if (!m_serialPort || m_uploads->isBusy(m_serialPort) || m_lookingAt == m_serialPort->path())
        return;
    m_lookingAt = m_serialPort->path();
    m_lookAhead->start(m_lookingAt, lookAheadBound);
}

bool DerErerivController::heldWhenLastLooked() const
{
    return m_serialPort && m_lookedAt == m_serialPort->path() &&
           m_lastLook == UploadLock::Look::Taken;
}

void DerErerivController::rememberLook(const QString &path, UploadLock::Look look)
{
    m_lookedAt = path;
    m_lastLook = look;
}

QStringList DerErerivController::runningUploadPorts() const
{
    return m_uploads->portNames();
}

void DerErerivController::stopUpload()
{
    m_uploads->stop(m_serialPort, PortUploads::Ending::Stopped);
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

void DerErerivController::dropAbsentSelection(SerialPort *sketch)
{
    if (sketch && m_serialPort == sketch && !m_uploads->isTouchSketch(sketch) &&
        !m_serialPortManager->availablePorts().contains(sketch))
        setSerialPort(nullptr);
}

void DerErerivController::updateUploadRunningOnSelectedPort()
{
    const bool running = m_uploads->isBusy(m_serialPort);
    if (running == m_uploadRunningOnSelectedPort)
        return;
    m_uploadRunningOnSelectedPort = running;
    emit uploadRunningOnSelectedPortChanged(running);
}

void DerErerivController::serialPortsWereConnected(const QList<SerialPort *> &ports)
{
    if (SerialPort *sketch = m_uploads->returnedSketch(ports)) {
        if (m_serialPort == sketch)
            emit serialPortChanged(sketch); // kept through the touch: listed again
        else if (!m_serialPort)
            setSerialPort(sketch);
    }
    postUserNotificationForConnectedPorts(ports);
}

void DerErerivController::serialPortsWereDisconnected(const QList<SerialPort *> &ports)
{
    for (SerialPort *port : ports)
        m_uploads->portLeft(port->path());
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

void DerErerivController::serialPortWasRemovedFromSystem(SerialPort *port)
{
    // The board resetting into its bootloader, not the user pulling it out.
    if (m_uploads->isTouchSketch(port))
        return;
    // The open/close button keeps its title: it still opens and closes the next port.
    setSerialPort(nullptr);
}

void DerErerivController::serialPortDidEncounterError(SerialPort *port,
                                                      const SerialPortError &error)
{
    systemLog(QStringLiteral("Serial port %1 encountered an error: %2")
                  .arg(port ? port->name() : QString(), error.toString()));
}
