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

class SerialPortDelegate;
class SerialPortReader;
struct termios;

// One serial device, opened on POSIX termios. While open it owns the descriptor with its
// advisory flock() (other programs such as avrdude can still open the device; nothing
// sets exclusive-use mode), the attributes to put back at close and, while reading, one
// reader thread. Call every member on the main thread; every event reaches the delegate
// (not owned) there. The destructor closes an open port without telling the delegate.
//
// Its life is one state: Closed, Reading (open, its own line settings applied),
// Suspended (open, but another program has the line) and Closing (inside close()).
//
// Round trip of what is read: the reader thread (SerialPortReader) waits in poll() in
// steps of at most 100 ms, never inside read() (the descriptor stays non-blocking while
// open, so another program reading the same tty cannot keep it there), reads at most
// 1024 bytes at a time and queues each read, and each error, in the port's inbox with
// one delivery posted to the main thread, which hands the inbox to the delegate in order. close()
// joins the reader and hands over what is still queued before the closed event, so the last reads
// reach a delegate that is cleared right after close().
//
// Errors are error events. open() returns at once; its failure (no such path, another
// program holds the lock, an unknown baud rate, not a terminal) leaves the port closed
// and is reported after open() has returned. A line setting the driver refuses is
// logged as "Unable to set options on <name>: <errno>" and the port stays open; modem
// lines that a pty lacks (ENOTTY) are no error. A failed read or wait is one error event
// (at most one a second while it repeats) and is retried one poll step later; EINTR and
// EAGAIN are retried silently. A device that went away (EIO, ENXIO, ENODEV, hang-up)
// stops the reader quietly, and the port list's departure handling closes the port. An
// attribute restore that fails at close leaves the port open, reported before close()
// returns. Closing a closed port sends nothing. What the line settings make of the line
// is SerialLineSettings'.
//
// Suspension (an upload's avrdude uses the device; calls nest): the port reads nothing,
// so that it takes none of the board's replies, keeps descriptor and lock, and leaves
// the line alone: open() and close() meanwhile neither apply nor restore settings. The
// line as it was before the first suspension is kept (read then, by a brief open of the
// node, if the port was closed) and is what a port opened meanwhile restores at close.
// The last resume puts the port's own settings back, discards unread input and reads.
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

    void open();
    bool close();

    SerialPortDelegate *delegate() const { return m_delegate; }
    void setDelegate(SerialPortDelegate *delegate) { m_delegate = delegate; }

    // Reading: applied at once. Suspended: applied when the line is the port's again.
    // Closed: applied at the next open, which reports an unknown rate.
    int baudRate() const { return m_settings.baudRate(); }
    void setBaudRate(int baud);
    // The other line settings are applied at the next open.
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
    // resume; suspendReading() returns within one poll step whatever other programs do
    // with the device.
    void suspendReading();
    void resumeReading();
    bool isReadingSuspended() const { return m_suspensions > 0; }

    // Called by the port list when the device has left the system or the application
    // quits: closes the port if open, then sends the removed event.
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

    // Applies the settings and reads them back; a refusal is logged.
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
    int m_suspensions = 0;
    UniqueFd m_fd;
    UniqueFd m_wake; // eventfd: tells the reader to stop
    std::unique_ptr<SerialPortReader> m_reader;
    std::unique_ptr<termios> m_savedLine; // put back by close
    std::unique_ptr<termios> m_ownLine;   // ours, put back after a suspension
    std::unique_ptr<termios> m_lineBeforeSuspension;

    std::mutex m_inboxMutex;
    std::deque<Event> m_inbox;
    bool m_deliveryPosted = false;

    SerialLineSettings m_settings;
    bool m_rts = false;
    bool m_dtr = false;
};
