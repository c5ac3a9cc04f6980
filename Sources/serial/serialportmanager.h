#pragma once

#include "serialport.h"
#include "serialportinfo.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

// The live, ordered list of the machine's serial ports, from libudev: enumerated at
// construction, then followed through the "udev" monitor (events after udev's rules ran,
// so permissions are in place). Owns one port object per device path for its own life,
// so the list, the selection and a signal's payload are the very same object. Lives on
// the thread that makes it; its signals come there, after the list has changed.
//
// Without libudev the list stays empty; without its monitor it holds the ports present
// at start and no later ones; a device that udev cannot read is left out. Each is one
// log line.
class SerialPortManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<SerialPort *> availablePorts READ availablePorts NOTIFY availablePortsChanged)
public:
    // The one list of the process, made by the first call.
    static SerialPortManager *shared();

    // A list of one's own (tests); the process normally uses shared().
    explicit SerialPortManager(QObject *parent = nullptr);
    ~SerialPortManager() override;

    QList<SerialPort *> availablePorts() const { return m_ports; }

    // What udev told at the port's last arrival (another board may come under a listed
    // path); empty for a port that was never listed. A port listed at construction is
    // read from udev when first asked for, not before the window's first paint; one that
    // leaves before anyone asked is known by its path only.
    SerialPortInfo portInfo(const SerialPort *port) const;

    // While any one predicate holds (a modal dialog runs), arrivals and departures wait and
    // are handled once none holds, or at handleWaitingEvents(). Each predicate lives as
    // long as its context and is dropped with it: it may refer to the context, never to
    // anything that outlives it. Several windows on one list each add their own.
    void deferWhile(const QObject *context, std::function<bool()> predicate);
    // Handles now what udev has told and is still waiting, unless a predicate holds.
    void handleWaitingEvents();
    // How many arrivals and departures at this device path have been handled: a board
    // unplugged, or swapped for another under the same name, changes it.
    quint64 changesAt(const QString &path) const { return m_changesByPath.value(path); }

    // Quitting: closes every listed port, in the list's order, sends each delegate the
    // removed event and empties the list, without portsDisconnected. The application's
    // delegate calls it as the application quits.
    void closeAllForQuit();

signals:
    void availablePortsChanged();
    // Exactly the ports just appended, possibly none.
    void portsConnected(const QList<SerialPort *> &ports);
    // Every departed port, listed or not, in the order reported.
    void portsDisconnected(const QList<SerialPort *> &ports);
    // An arrival changed what is known of ports that were listed already; the list
    // itself stayed as it was.
    void portInfoChanged(const QList<SerialPort *> &ports);

private:
    struct Udev;
    struct Event
    {
        bool added = false;
        QString name;
        QString path;
        SerialPortInfo info; // arrivals only
    };

    void enumerate();
    void monitorReadable();
    void resumeIfUndeferred();
    bool isDeferred();
    void handleArrivals(const QList<Event> &events);
    void handleDepartures(const QList<Event> &events);
    SerialPort *portFor(const QString &name, const QString &path);
    // The info of the device listed at construction under that path, if not read yet.
    void readListedInfo(const QString &path) const;

    std::unique_ptr<Udev> m_udev;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_resumeTimer;
    struct Deferral
    {
        QPointer<const QObject> context;
        std::function<bool()> predicate;
    };
    std::vector<Deferral> m_deferrals;
    QList<SerialPort *> m_ports;
    QHash<QString, SerialPort *> m_portsByPath;
    mutable QHash<QString, SerialPortInfo> m_infoByPath;
    QHash<QString, quint64> m_changesByPath;
};
