#include "serialportmanager.h"

#include "folderlinks.h"
#include "serialport.h"
#include "systemlog.h"

#include <QCoreApplication>
#include <QFile>
#include <QSet>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <map>

#include <libudev.h>

namespace {

struct UdevDeleter
{
    void operator()(udev *u) const { udev_unref(u); }
    void operator()(udev_monitor *m) const { udev_monitor_unref(m); }
    void operator()(udev_enumerate *e) const { udev_enumerate_unref(e); }
    void operator()(udev_device *d) const { udev_device_unref(d); }
};
template <typename T> using UdevPtr = std::unique_ptr<T, UdevDeleter>;

QString text(const char *s)
{
    return s ? QString::fromLocal8Bit(s) : QString();
}

bool isVirtual(udev_device *device)
{
    return text(udev_device_get_devpath(device)).startsWith(QLatin1String("/devices/virtual/"));
}

// The kernel registers a serial8250 port for every legacy slot whether or not a UART
// answers there; only those that report a real UART type are ports.
bool isNoUartType(const QString &type)
{
    const QString trimmed = type.trimmed();
    return trimmed.isEmpty() || trimmed == QLatin1String("0");
}

bool isPhantom8250(udev_device *device, udev_device *parent)
{
    const QString driver = text(udev_device_get_driver(parent));
    const QString parentName = text(udev_device_get_sysname(parent));
    if (driver != QLatin1String("serial8250") &&
        !parentName.startsWith(QLatin1String("serial8250")))
        return false;
    return isNoUartType(text(udev_device_get_sysattr_value(device, "type")));
}

// The same test from the tty's sysfs path and its type alone, for the slots under a
// device named serial8250 (most machines list a few dozen): udev would read each one's
// uevent file and walk up its parents first. Any other tty goes the whole way.
bool isEmpty8250Slot(const QString &syspath)
{
    // The device above the tty's class folder, which udev takes as its parent.
    if (syspath.section(QLatin1Char('/'), -2, -2) != QLatin1String("tty") ||
        !syspath.section(QLatin1Char('/'), -3, -3).startsWith(QLatin1String("serial8250")))
        return false;
    QFile type(syspath + QStringLiteral("/type"));
    return isNoUartType(type.open(QIODevice::ReadOnly | QIODevice::Unbuffered)
                            ? QString::fromLatin1(type.read(64))
                            : QString());
}

bool isSerialPort(udev_device *device)
{
    if (!udev_device_get_devnode(device) || isVirtual(device))
        return false;
    udev_device *parent = udev_device_get_parent(device); // owned by device
    return parent && !isPhantom8250(device, parent);
}

} // namespace

struct SerialPortManager::Udev
{
    UdevPtr<udev> context;
    UdevPtr<udev_monitor> monitor;
    // Listed at construction, by device path, until their info is read.
    std::map<QString, UdevPtr<udev_device>> unread;
};

SerialPortManager *SerialPortManager::shared()
{
    static SerialPortManager *const instance = new SerialPortManager;
    return instance;
}

SerialPortManager::SerialPortManager(QObject *parent)
    : QObject(parent), m_udev(std::make_unique<Udev>())
{
    m_udev->context.reset(udev_new());
    if (!m_udev->context) {
        systemLog(QStringLiteral("Serial ports: udev is not available; no ports are listed"));
        return;
    }

    // The monitor goes first so that nothing plugged during enumeration is missed; what
    // it reports twice is caught by the path test.
    m_udev->monitor.reset(udev_monitor_new_from_netlink(m_udev->context.get(), "udev"));
    if (m_udev->monitor &&
        udev_monitor_filter_add_match_subsystem_devtype(m_udev->monitor.get(), "tty", nullptr) >=
            0 &&
        udev_monitor_enable_receiving(m_udev->monitor.get()) >= 0) {
        m_notifier = new QSocketNotifier(udev_monitor_get_fd(m_udev->monitor.get()),
                                         QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &SerialPortManager::monitorReadable);
    } else {
        m_udev->monitor.reset();
        systemLog(
            QStringLiteral("Serial ports: cannot watch udev; ports plugged later are not listed"));
    }

    m_resumeTimer.setInterval(50);
    connect(&m_resumeTimer, &QTimer::timeout, this, &SerialPortManager::resumeIfUndeferred);

    enumerate();
}

SerialPortManager::~SerialPortManager() = default;

// libudev's own scan opens some 1,500 sysfs files to find a few dozen ttys, most of them
// virtual consoles and ptys. Their names in the virtual devices' folder tell those apart
// without reading anything more, and the class directory's links tell the rest without
// opening anything, which keeps the scan off the start-up's critical path.
static QStringList nonVirtualTtySyspaths()
{
    const QString classFolder = QStringLiteral("/sys/class/tty");
    const QStringList virtualNames = folderNames(QStringLiteral("/sys/devices/virtual/tty"));
    const QSet<QString> virtualTtys(virtualNames.begin(), virtualNames.end());
    QStringList syspaths;
    for (const QString &name : folderNames(classFolder)) {
        if (virtualTtys.contains(name))
            continue;
        const std::optional<QString> target = linkTarget(classFolder, name);
        if (target && !target->contains(QLatin1String("/devices/virtual/")))
            syspaths << *target;
    }
    syspaths.sort(); // libudev's order
    return syspaths;
}

void SerialPortManager::enumerate()
{
    for (const QString &syspath : nonVirtualTtySyspaths()) {
        if (isEmpty8250Slot(syspath))
            continue;
        UdevPtr<udev_device> device(
            udev_device_new_from_syspath(m_udev->context.get(), syspath.toLocal8Bit().constData()));
        if (!device) {
            systemLog(QStringLiteral("Serial ports: udev cannot read %1: %2; it is not listed")
                          .arg(syspath)
                          .arg(errno));
            continue;
        }
        if (!isSerialPort(device.get()))
            continue;
        const QString name = text(udev_device_get_sysname(device.get()));
        const QString path = text(udev_device_get_devnode(device.get()));
        if (name.contains(QLatin1String("bluetooth"), Qt::CaseInsensitive))
            continue;
        SerialPort *port = portFor(name, path);
        m_udev->unread.insert_or_assign(path, std::move(device));
        if (!m_ports.contains(port))
            m_ports.append(port);
    }
}

void SerialPortManager::monitorReadable()
{
    if (isDeferred()) {
        // Leave the events queued in the socket; a level-triggered notifier would spin.
        m_notifier->setEnabled(false);
        m_resumeTimer.start();
        return;
    }

    // Drain what is queued and handle runs of equal actions as one change each.
    QList<Event> run;
    auto flush = [&] {
        if (run.isEmpty())
            return;
        if (run.first().added)
            handleArrivals(run);
        else
            handleDepartures(run);
        run.clear();
    };
    while (UdevPtr<udev_device> device{udev_monitor_receive_device(m_udev->monitor.get())}) {
        const QString action = text(udev_device_get_action(device.get()));
        const bool added = action == QLatin1String("add");
        if (!added && action != QLatin1String("remove"))
            continue;
        if (!udev_device_get_devnode(device.get()) || isVirtual(device.get()))
            continue;
        // A removed device's parents may be gone from sysfs already, so only arrivals are
        // checked for a real parent.
        if (added && !isSerialPort(device.get()))
            continue;
        const QString path = text(udev_device_get_devnode(device.get()));
        if (!added && !m_portsByPath.contains(path) &&
            text(udev_device_get_devpath(device.get())).contains(QLatin1String("serial8250")))
            continue; // a legacy slot that was never a port
        if (!run.isEmpty() && run.first().added != added)
            flush();
        run.append({added, text(udev_device_get_sysname(device.get())), path,
                    added ? SerialPortInfo::fromUdevDevice(device.get()) : SerialPortInfo()});
    }
    flush();
}

void SerialPortManager::deferWhile(const QObject *context, std::function<bool()> predicate)
{
    m_deferrals.push_back({context, std::move(predicate)});
}

bool SerialPortManager::isDeferred()
{
    std::erase_if(m_deferrals, [](const Deferral &deferral) { return !deferral.context; });
    return std::any_of(m_deferrals.begin(), m_deferrals.end(),
                       [](const Deferral &deferral) { return deferral.predicate(); });
}

void SerialPortManager::resumeIfUndeferred()
{
    if (isDeferred())
        return;
    m_resumeTimer.stop();
    m_notifier->setEnabled(true);
    monitorReadable();
}

void SerialPortManager::handleWaitingEvents()
{
    if (!m_notifier || (isDeferred()))
        return;
    m_resumeTimer.stop();
    m_notifier->setEnabled(true);
    monitorReadable();
}

void SerialPortManager::handleArrivals(const QList<Event> &events)
{
    QList<SerialPort *> appended;
    QList<SerialPort *> redescribed;
    for (const Event &event : events) {
        ++m_changesByPath[event.path];
        SerialPort *port = portFor(event.name, event.path);
        readListedInfo(event.path); // what it was, to tell whether it changed
        SerialPortInfo &info = m_infoByPath[event.path];
        const bool infoChanged = info != event.info;
        info = event.info;
        if (!m_ports.contains(port)) {
            if (!appended.contains(port))
                appended.append(port);
        } else if (infoChanged && !redescribed.contains(port)) {
            redescribed.append(port);
        }
    }
    if (!appended.isEmpty()) {
        m_ports.append(appended);
        emit availablePortsChanged();
    }
    if (!redescribed.isEmpty())
        emit portInfoChanged(redescribed);
    emit portsConnected(appended);
}

void SerialPortManager::handleDepartures(const QList<Event> &events)
{
    QList<SerialPort *> departed;
    for (const Event &event : events) {
        ++m_changesByPath[event.path];
        m_udev->unread.erase(event.path); // its sysfs and udev's record have gone
        SerialPort *port = portFor(event.name, event.path);
        if (!departed.contains(port))
            departed.append(port);
    }
    // Close and tell the delegate first: observers of the list must already see a
    // released port when it disappears from the choice.
    for (SerialPort *port : std::as_const(departed))
        port->handleRemovalFromSystem();
    bool changed = false;
    for (SerialPort *port : std::as_const(departed))
        changed |= m_ports.removeOne(port);
    if (changed)
        emit availablePortsChanged();
    emit portsDisconnected(departed);
}

void SerialPortManager::closeAllForQuit()
{
    const QList<SerialPort *> ports = m_ports;
    for (SerialPort *port : ports)
        port->handleRemovalFromSystem();
    if (!m_ports.isEmpty()) {
        m_ports.clear();
        emit availablePortsChanged();
    }
}

SerialPortInfo SerialPortManager::portInfo(const SerialPort *port) const
{
    if (!port)
        return SerialPortInfo();
    readListedInfo(port->path());
    return m_infoByPath.value(port->path());
}

void SerialPortManager::readListedInfo(const QString &path) const
{
    const auto it = m_udev->unread.find(path);
    if (it == m_udev->unread.end())
        return;
    m_infoByPath.insert(path, SerialPortInfo::fromUdevDevice(it->second.get()));
    m_udev->unread.erase(it);
}

SerialPort *SerialPortManager::portFor(const QString &name, const QString &path)
{
    SerialPort *&port = m_portsByPath[path];
    if (!port)
        port = new SerialPort(name, path, this);
    return port;
}
