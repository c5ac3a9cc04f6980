#pragma once

#include "seriallinesettings.h"
#include "serialporterror.h"
#include "uniquefd.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

class LineOwnership;
class SerialPortDelegate;
class SerialPortReader;
struct termios;

// One serial device on POSIX termios. While open it owns the descriptor with its advisory
// flock() (nothing sets exclusive use: avrdude still opens the device), the line's
// ownership (LineOwnership) and, while reading, one reader thread (SerialPortReader).
// Main thread only; every event reaches the delegate (not owned) there, in order, after
// the call that caused it has returned. close() hands the reads still queued over first.
//
// Its life is one state: Closed, Reading (open, its own line applied), Suspended (open,
// another program has the line) and Closing (inside close()). Errors are error events;
// a line setting the driver refuses is logged ("Unable to set options on <name>: <errno>")
// and leaves the port open, a restore it refuses at close is logged and the port closes;
// modem lines that a pty lacks are no error. A device that went away stops the reader
// quietly; the port list's departure handling closes the port. An open or a close that
// takes half a second or more is logged with its time.
class SerialPort : public QObject
{
    Q_OBJECT
public:
    using Parity = SerialLineSettings::Parity;

    SerialPort(const QString &name, const QString &path, QObject *parent = nullptr);
    ~SerialPort() override;

    QString name() const { return m_name; } // kernel name, e.g. ttyACM0; the text form in logs
    QString path() const { return m_path; } // device node, e.g. /dev/ttyACM0
    bool isOpen() const { return m_state != State::Closed; }

    // Returns at once; the opened event, or one error event (no such path, EBUSY when
    // another program holds the lock, EINVAL for an unknown rate, ENOTTY), follows. A
    // failed open leaves the port closed. Does nothing on an open port.
    void open();
    // Always closes, with the closed event sent before it returns (nothing is sent when
    // already closed). The line is put back as it was found, best effort: false when the
    // driver refused that, which is logged ("Unable to restore the line of <name>:
    // <errno>"). Never waits for the driver: the descriptor is closed on a thread of its
    // own, the lock let go first.
    bool close();

    // Open: a new O_CLOEXEC descriptor of the port's open file, which shares its flock()
    // and keeps it after the port has closed, until the last such descriptor goes. From
    // now on the port's close leaves that lock alone. Closed: none.
    UniqueFd shareOpenFile();

    SerialPortDelegate *delegate() const { return m_delegate; }
    void setDelegate(SerialPortDelegate *delegate) { m_delegate = delegate; }

    // Reading: applied at once. Suspended: applied when the line is the port's again.
    // Closed: applied at the next open, which reports an unknown rate.
    int baudRate() const { return m_settings.baudRate(); }
    void setBaudRate(int baud);
    // The other line settings are applied at the next open. Kept: the controller's port
    // actions set these.
    const SerialLineSettings &lineSettings() const { return m_settings; }
    Parity parity() const { return m_settings.parity(); }
    void setParity(Parity parity) { m_settings.setParity(parity); }
    int numberOfStopBits() const { return m_settings.numberOfStopBits(); }
    void setNumberOfStopBits(int bits) { m_settings.setNumberOfStopBits(bits); }
    bool shouldEchoReceivedData() const { return m_settings.shouldEchoReceivedData(); }
    void setShouldEchoReceivedData(bool echo) { m_settings.setShouldEchoReceivedData(echo); }
    bool usesRTSCTSFlowControl() const { return m_settings.usesRTSCTSFlowControl(); }
    void setUsesRTSCTSFlowControl(bool on) { m_settings.setUsesRTSCTSFlowControl(on); }
    bool usesDTRDSRFlowControl() const { return m_settings.usesDTRDSRFlowControl(); }
    void setUsesDTRDSRFlowControl(bool on) { m_settings.setUsesDTRDSRFlowControl(on); }
    bool usesDCDOutputFlowControl() const { return m_settings.usesDCDOutputFlowControl(); }
    void setUsesDCDOutputFlowControl(bool on) { m_settings.setUsesDCDOutputFlowControl(on); }
    bool rts() const { return m_rts; }
    void setRts(bool on) { m_rts = on; }
    bool dtr() const { return m_dtr; }
    void setDtr(bool on) { m_dtr = on; }

    // Another program (an upload's avrdude) uses the device from now until the matching
    // resume; calls nest. The port reads nothing and leaves the line alone, open or
    // closed; a closed port's node is not touched. Returns within one poll step whatever
    // other programs do with the device.
    void suspendReading();
    // The last resume of an open port discards unread input, puts the port's own line
    // back (an error event if the modem lines are refused) and reads again.
    void resumeReading();
    bool isReadingSuspended() const;

    // The device has left the system or the application quits (called by the port list):
    // closes the port if open, then sends the removed event.
    void handleRemovalFromSystem();

private:
    enum class State { Closed, Reading, Suspended, Closing };
    struct Event
    {
        enum class Kind { Opened, Data, Error };
        Kind kind = Kind::Data;
        QByteArray data;
        int error = 0;
    };

    // The one place the state changes. Leaving Reading stops the reader, woken first so
    // that it cannot hold the caller; entering Reading starts one.
    void moveTo(State next);
    void startReader();
    void stopReader();

    // Applies the settings and reads them back (tcsetattr() succeeds when any one took);
    // a refusal is logged.
    void applyLine(const termios &options);
    // RTS, then DTR; a refused modem line is returned.
    std::optional<int> driveModemLines();

    // Any thread: queues an event for the main thread.
    void queueEvent(Event event);
    // Main thread: hands the queued events to the delegate, oldest first.
    void deliverQueuedEvents();
    void reportError(const SerialPortError &error);

    QString m_name;
    QString m_path;
    SerialPortDelegate *m_delegate = nullptr;
    State m_state = State::Closed;
    UniqueFd m_fd;
    UniqueFd m_wake;                       // eventfd: tells the reader to stop
    std::unique_ptr<LineOwnership> m_line; // held apart: its header brings termios.h

    std::mutex m_inboxMutex;
    std::deque<Event> m_inbox;
    bool m_deliveryPosted = false;
    bool m_openFileShared = false; // its lock is no longer the port's alone

    SerialLineSettings m_settings;
    bool m_rts = false;
    bool m_dtr = false;
    // Last, so that it goes first: its thread writes to the inbox and reads the fds.
    std::unique_ptr<SerialPortReader> m_reader;
};
