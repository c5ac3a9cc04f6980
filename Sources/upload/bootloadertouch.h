#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>

class SerialPort;
class SerialPortManager;

// Puts a board whose bootloader starts on a 1200-baud touch (ATmega32U4 boards: the
// Leonardo, the Micro) into that bootloader, and finds the port the bootloader comes up
// on. Widget-free; call it on the main thread, where the port list lives; its signals
// come there, after the call that started it has returned.
//
// Its life is one state: Idle, Touching (the node is being opened at 1200 baud and
// closed), Waiting (for the bootloader's port). start() moves Idle to Touching; the
// touch's end moves to Waiting, or to Idle with touchFailed(); the bootloader's port,
// the deadline and cancel() move to Idle. Each start() ends in exactly one of
// bootloaderFound(), touchFailed() and timedOut(), unless cancel() comes first, which
// ends it in silence.
//
// Round trip of the touch: start() hands the node's path to a thread of its own, which
// opens it (O_CLOEXEC | O_NOCTTY | O_NONBLOCK), sets 1200 baud with hang-up on close (the
// board resets when DTR drops at 1200 baud), reads the setting back and closes it; the
// outcome is posted back to the main thread. A close that the driver stalls holds only
// that thread; a touch whose outcome comes after cancel() or after the object is gone
// is dropped.
//
// Which port is the bootloader's: a port that arrives during the touch or the wait and
// was not listed when it started (even if it left and came again meanwhile). One on the
// sketch's USB path, or the sketch's own node coming back, is taken at once. Any other is taken
// only when it stays the only newcomer for a short settling time; two or more newcomers elsewhere
// are none of them taken, and the wait goes on for one on the sketch's path. A newcomer that leaves
// again is forgotten.
class BootloaderTouch : public QObject
{
    Q_OBJECT
public:
    enum class State { Idle, Touching, Waiting };

    static constexpr std::chrono::milliseconds defaultTimeout{10000};
    // How long a newcomer elsewhere than the sketch's path must stay the only one.
    static constexpr std::chrono::milliseconds settlingTime{500};

    explicit BootloaderTouch(SerialPortManager *ports, QObject *parent = nullptr);
    ~BootloaderTouch() override;

    State state() const { return m_state; }
    // The sketch's port of the touch under way, or none.
    SerialPort *sketchPort() const { return m_sketch; }

    // The whole of the touch and the wait, from start(); tests shorten it.
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    std::chrono::milliseconds timeout() const { return m_timeout; }

    // Touches sketch (a listed port, closed: an open descriptor of ours would hold DTR up
    // and the board would not reset). Does nothing unless Idle.
    void start(SerialPort *sketch);
    // Stop, Quit, the board unplugged: back to Idle, nothing more is emitted for this touch.
    void cancel();

signals:
    // The touch is over and the wait for the bootloader's port goes on.
    void touchEnded();
    void bootloaderFound(SerialPort *bootloader);
    // The node could not be opened or would not take 1200 baud: why, as the system says.
    void touchFailed(const QString &reason);
    // No bootloader's port within the timeout.
    void timedOut();

private:
    void moveTo(State state);
    void touched(quint64 generation, const QString &failure);
    void portsArrived(const QList<SerialPort *> &ports);
    void portsLeft(const QList<SerialPort *> &ports);
    void settle();
    void found(SerialPort *bootloader);

    SerialPortManager *m_ports = nullptr;
    State m_state = State::Idle;
    std::chrono::milliseconds m_timeout = defaultTimeout;
    SerialPort *m_sketch = nullptr;
    QString m_sketchUsbPath;
    // Listed when the touch started: never the bootloader's, but for the sketch's own node.
    QList<SerialPort *> m_present;
    // Arrived since, elsewhere than the sketch's path, and still listed.
    QList<SerialPort *> m_newcomers;
    // Tells a touch's outcome from an earlier, cancelled one's.
    quint64 m_generation = 0;
    QTimer m_deadline;
    QTimer m_settling;
    QList<QMetaObject::Connection> m_connections;
};
