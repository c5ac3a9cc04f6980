#include "dererivcontroller.h"

#include "bootloadertouch.h"

#include "catalogue.h"
#include "firmwarefile.h"
#include "portnotifier.h"
#include "portuploads.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "systemlog.h"
#include "uploadcommand.h"
#include "uploadconsole.h"
#include "uploadlock.h"
#include "uploadrunner.h"
#include "visibletext.h"

#include <QAbstractButton>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPlainTextEdit>

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// What avrdude repeats of a path could forge or reorder its lines: a control character
// (C0, DEL, C1), a line or paragraph separator, or a bidirectional control.
bool misleadsInOutput(QStringView path)
{
    for (const QChar c : path) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029 || u == 0x061c ||
            u == 0x200e || u == 0x200f || (u >= 0x202a && u <= 0x202e) ||
            (u >= 0x2066 && u <= 0x2069))
            return true;
    }
    return false;
}

// The catalogue the user edits: the installed one is a link into /etc.
QString editedFile(const QString &path)
{
    const QFileInfo info(path);
    if (const QString real = info.canonicalFilePath(); !real.isEmpty())
        return real;
    return info.isSymLink() ? info.symLinkTarget() : path;
}

// A user's login name, or their number when the user database has none.
QString userName(uid_t uid)
{
    std::vector<char> buffer(16384);
    passwd entry = {};
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return visibleText(QString::fromLocal8Bit(found->pw_name));
    return QString::number(uid);
}

} // namespace

DerErerivController::DerErerivController(const AppPaths &paths,
                                         SerialPortManager *serialPortManager,
                                         NoticeWithdrawals *withdrawals, QObject *parent)
    : QObject(parent), m_paths(paths), m_uploads(new PortUploads(this)),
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
        m_catalogueProblem = tr("No device profiles: %1 %2. Correct it and start Dereriv again.")
                                 .arg(editedFile(catalogue), whyNone);
    connect(m_uploads, &PortUploads::startFailed, this, &DerErerivController::uploadStartFailed);
    connect(m_uploads, &PortUploads::ended, this, &DerErerivController::uploadEnded);
    connect(m_serialPortManager, &SerialPortManager::portsConnected, this,
            &DerErerivController::serialPortsWereConnected);
    connect(m_serialPortManager, &SerialPortManager::portsDisconnected, this,
            &DerErerivController::serialPortsWereDisconnected);
    m_touch = new BootloaderTouch(m_serialPortManager, this);
    connect(m_touch, &BootloaderTouch::bootloaderFound, this,
            &DerErerivController::bootloaderFound);
    connect(m_touch, &BootloaderTouch::timedOut, this, [this] {
        touchEnded(tr("The board on %1 did not come back in its bootloader within 10 s: press "
                      "its reset button twice, then Upload again.")
                       .arg(m_pendingTouch ? m_pendingTouch->sketchName : QString()));
    });
    connect(m_touch, &BootloaderTouch::touchFailed, this, [this](const QString &reason) {
        touchEnded(tr("Could not reset the board on %1 into its bootloader: %2")
                       .arg(m_pendingTouch ? m_pendingTouch->sketchName : QString(), reason));
    });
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
    if (port && port != m_returningSketch)
        m_returningSketch.clear(); // the user chose another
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
    // A port of ours that was open held the lock for its upload; now it may be closed.
    m_uploads->retakeLocks();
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
    const QString hexPath = chooseFile();
    if (hexPath.isEmpty())
        return;
    // The dialog's nested event loop still lets the selection change, or another upload
    // to the port start.
    if (refused(refusalBeforeChoosing()) || refused(refusalOfFile(hexPath)))
        return;
    std::optional<UploadLock> lock = takeLock();
    if (!lock)
        return;
    if (device()->reset() == Device::Reset::Touch1200) {
        startTouch(std::move(*lock), hexPath);
        return;
    }
    startAvrdude(m_serialPort, std::move(*lock), hexPath, *device());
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
    m_selectedPortLeft = false;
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
    if (m_selectedPortLeft || m_serialPortManager->changesAt(portPath) != portChanges) {
        say(tr("The board on %1 was unplugged or replaced while the file was chosen; check "
               "the port and press Upload again.")
                .arg(portName));
        return {};
    }
    return hexPath;
}

std::optional<UploadLock> DerErerivController::takeLock()
{
    // Taken last, just before avrdude starts: taking it opens the board's node.
    UploadLock lock = UploadLock::take(m_serialPort->path());
    if (lock.state() == UploadLock::State::TakenElsewhere) {
        say(runningElsewhere(lock.holder()));
        return std::nullopt;
    }
    // No node to look at, or no socket: avrdude tells of the one, and the other is no
    // reason to refuse the upload.
    if (lock.state() == UploadLock::State::Unavailable && lock.error() != ENOENT &&
        lock.error() != ENOTDIR)
        systemLog(
            QStringLiteral("Uploading to %1 without the machine-wide lock: %2")
                .arg(m_serialPort->path(), QString::fromLocal8Bit(std::strerror(lock.error()))));
    return lock;
}

void DerErerivController::startAvrdude(SerialPort *port, UploadLock lock, const QString &hexPath,
                                       const Device &profile)
{
    const QString program = m_paths.auxiliaryExecutable(QStringLiteral("avrdude"));
    const QString workingDirectory = m_paths.resourcePath(QStringLiteral("etc"));
    logStart(program, workingDirectory);
    m_uploads->start(port, std::move(lock), program, workingDirectory,
                     avrdudeArguments(profile, port->path(), hexPath));
    emit runningUploadPortsChanged(runningUploadPorts());
    updateUploadRunningOnSelectedPort();
}

void DerErerivController::startTouch(UploadLock lock, const QString &hexPath)
{
    // Our own descriptor would keep DTR up through the touch's close: no reset.
    if (m_serialPort->isOpen())
        m_serialPort->close();
    // The lock holds the node open too: the touch's close must be the last one, or DTR
    // stays up and the board is not reset. The sketch's node goes away with the reset;
    // the bootloader's is locked as soon as it is there.
    lock.release();
    m_pendingTouch = PendingTouch{m_serialPort, m_serialPort->name(), hexPath, *device()};
    m_returningSketch = m_serialPort;
    m_returningIdentity = m_serialPortManager->portInfo(m_serialPort);
    say(tr("Resetting the board on %1 into its bootloader…").arg(m_serialPort->name()));
    m_touch->start(m_serialPort);
    emit runningUploadPortsChanged(runningUploadPorts());
    updateUploadRunningOnSelectedPort();
}

void DerErerivController::bootloaderFound(SerialPort *bootloader)
{
    PendingTouch pending = std::move(*m_pendingTouch);
    m_pendingTouch.reset();
    UploadLock lock = UploadLock::take(bootloader->path());
    if (lock.state() == UploadLock::State::TakenElsewhere) {
        say(runningElsewhere(lock.holder(), bootloader));
        emit runningUploadPortsChanged(runningUploadPorts());
        updateUploadRunningOnSelectedPort();
        return;
    }
    m_touchUploads[bootloader->name()] = TouchUpload{pending.sketch, bootloader->path()};
    emit bootloaderReached();
    startAvrdude(bootloader, std::move(lock), pending.hexPath, pending.profile);
}

void DerErerivController::touchEnded(const QString &message)
{
    const QPointer<SerialPort> sketch = m_pendingTouch ? m_pendingTouch->sketch : nullptr;
    m_pendingTouch.reset();
    say(message);
    emit runningUploadPortsChanged(runningUploadPorts());
    updateUploadRunningOnSelectedPort();
    dropAbsentSelection(sketch);
}

void DerErerivController::logStart(const QString &program, const QString &workingDirectory)
{
    // Each upload's lines in the log start after a blank one, with what is run and where.
    systemLog(QString());
    systemLog(program);
    systemLog(workingDirectory);
}

QString DerErerivController::refusalBeforeChoosing() const
{
    if (const QString missing = missingSelection(); !missing.isEmpty())
        return missing;
    if (m_uploads->isRunningOn(m_serialPort->path()) || isTouchSketch(m_serialPort))
        return tr("An upload to %1 is already running.").arg(m_serialPort->name());
    // Only a look, which never opens the node: the lock is taken once the file is
    // chosen, and not held while the user looks for it.
    if (UploadLock::Holder holder; UploadLock::isTakenElsewhere(m_serialPort->path(), &holder))
        return runningElsewhere(holder);
    return {};
}

QString DerErerivController::refusalOfFile(const QString &hexPath) const
{
    // avrdude repeats the path in its output: a line break in it could forge avrdude's
    // own lines ("... bytes of flash verified"), a bidi control turn them around.
    if (misleadsInOutput(hexPath))
        return tr("Not uploading %1: its path holds a control character or a bidirectional "
                  "control, which would garble avrdude's output; rename it and press Upload "
                  "again.")
            .arg(visibleText(hexPath));
    // avrdude would read a FIFO or /dev/zero for ever with nothing to show. A path that
    // cannot be examined is left to avrdude, which says why it cannot read it.
    struct stat info = {};
    if (::stat(QFile::encodeName(hexPath).constData(), &info) != 0)
        return {};
    if (!S_ISREG(info.st_mode))
        return tr("Not uploading %1: it is not a regular file.").arg(hexPath);
    // avrdude only warns of a file cut short, writes what there is and reports it
    // verified; that is all the more likely while a build is still writing the file.
    const QString name = QFileInfo(hexPath).fileName();
    switch (const FirmwareFileCheck check = checkFirmwareFile(hexPath); check.problem) {
    case FirmwareFileCheck::Problem::None:
    case FirmwareFileCheck::Problem::Unreadable:
        return {};
    case FirmwareFileCheck::Problem::TooLarge:
        return tr("Not uploading %1: it is larger than %L2 MiB, too large for a firmware "
                  "image.")
            .arg(name)
            .arg(FirmwareFileCheck::maximumBytes >> 20);
    case FirmwareFileCheck::Problem::NotARecord:
        return tr("Not uploading %1: line %L2 is not an Intel HEX record.")
            .arg(name)
            .arg(check.line);
    case FirmwareFileCheck::Problem::BadChecksum:
        return tr("Not uploading %1: the checksum of line %L2 is wrong; the file is damaged.")
            .arg(name)
            .arg(check.line);
    case FirmwareFileCheck::Problem::NoEndRecord:
        return tr("Not uploading %1: it ends before its end-of-file record; is it still "
                  "being built?")
            .arg(name);
    }
    return {};
}

QString DerErerivController::runningElsewhere(const UploadLock::Holder &holder,
                                              const SerialPort *onPort) const
{
    const QString port = (onPort ? onPort : m_serialPort.data())->name();
    // The same device under another name (a /dev/serial/by-id link) in this window.
    if (holder.isThisProcess())
        return tr("An upload to %1 is already running.").arg(port);
    if (holder.pid <= 0)
        return tr("An upload to %1 is already running in another Dereriv window, or another "
                  "program holds the port.")
            .arg(port);
    QString who = tr("process %1").arg(holder.pid);
    if (holder.uid != uid_t(-1) && holder.uid != ::geteuid())
        who = tr("process %1 of user %2").arg(QString::number(holder.pid), userName(holder.uid));
    // Another copy holds it while it uploads, and while the port is open there.
    if (holder.program == QLatin1String("dereriv"))
        return tr("An upload to %1 is already running in another Dereriv window, or the port "
                  "is open there (%2).")
            .arg(port, who);
    return tr("%1 is in use by another program, %2 (%3).")
        .arg(port, holder.program.isEmpty() ? tr("unknown") : visibleText(holder.program), who);
}

QStringList DerErerivController::runningUploadPorts() const
{
    QStringList names = m_uploads->portNames();
    if (m_pendingTouch)
        names << m_pendingTouch->sketchName;
    return names;
}

void DerErerivController::stopUpload()
{
    if (m_pendingTouch && m_serialPort && m_pendingTouch->sketch == m_serialPort) {
        m_touch->cancel();
        touchEnded(tr("Upload to %1 stopped.").arg(m_pendingTouch->sketchName));
        return;
    }
    for (const auto &[name, upload] : m_touchUploads) {
        if (m_serialPort && upload.sketch == m_serialPort) {
            m_uploads->stop(upload.bootloaderPath, PortUploads::Ending::Stopped);
            return;
        }
    }
    if (m_serialPort)
        m_uploads->stop(m_serialPort->path(), PortUploads::Ending::Stopped);
}

void DerErerivController::stopAllUploads()
{
    if (m_pendingTouch) {
        m_touch->cancel();
        touchEnded(tr("Upload to %1 stopped.").arg(m_pendingTouch->sketchName));
    }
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
    QPointer<SerialPort> sketch;
    if (const auto touched = m_touchUploads.find(portName); touched != m_touchUploads.end()) {
        sketch = touched->second.sketch;
        m_touchUploads.erase(touched);
    }
    emit runningUploadPortsChanged(runningUploadPorts());
    updateUploadRunningOnSelectedPort();
    dropAbsentSelection(sketch);
}

bool DerErerivController::isTouchSketch(const SerialPort *port) const
{
    if (!port)
        return false;
    if (m_pendingTouch && m_pendingTouch->sketch == port)
        return true;
    for (const auto &[name, upload] : m_touchUploads)
        if (upload.sketch == port)
            return true;
    return false;
}

void DerErerivController::dropAbsentSelection(SerialPort *sketch)
{
    if (sketch && m_serialPort == sketch && !isTouchSketch(sketch) &&
        !m_serialPortManager->availablePorts().contains(m_serialPort.data()))
        setSerialPort(nullptr);
}

void DerErerivController::updateUploadRunningOnSelectedPort()
{
    const bool running =
        m_serialPort && (m_uploads->isRunningOn(m_serialPort->path()) ||
                         (m_pendingTouch && m_touch->sketchPort() == m_serialPort));
    if (running == m_uploadRunningOnSelectedPort)
        return;
    m_uploadRunningOnSelectedPort = running;
    emit uploadRunningOnSelectedPortChanged(running);
}

void DerErerivController::serialPortsWereConnected(const QList<SerialPort *> &ports)
{
    if (m_returningSketch && ports.contains(m_returningSketch.data()) &&
        m_serialPortManager->portInfo(m_returningSketch) == m_returningIdentity) {
        SerialPort *sketch = m_returningSketch;
        m_returningSketch.clear();
        if (m_serialPort == sketch)
            emit serialPortChanged(sketch); // kept through the touch: listed again
        else if (!m_serialPort)
            setSerialPort(sketch);
    }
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

void DerErerivController::serialPortWasRemovedFromSystem(SerialPort *port)
{
    m_selectedPortLeft = true;
    // The board resetting into its bootloader, not the user pulling it out.
    if (isTouchSketch(port))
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
