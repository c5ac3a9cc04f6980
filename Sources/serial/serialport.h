#pragma once

#include "serialporterror.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class SerialPortDelegate;
struct termios;

// One serial device, opened on POSIX termios. Owns its file descriptor, the terminal
// attributes found at open (put back by close) and, while open and not suspended for
// another program's use (suspendReading()), one reader thread.
// Lives on the main thread: call every member from there.
//
// open() returns at once; a failure (the path cannot be opened, another program holds
// the lock, an unknown baud rate, not a terminal) leaves the port closed and reports one
// error event after open() has returned. A setting the driver refuses is logged as
// "Unable to set options on <name>: <errno>" and the port stays open. ptys and drivers
// without modem lines answer ENOTTY to RTS/DTR; that is not an error, while any other
// failure to drive them is one error event with the port left open.
//
// The reader thread waits in steps of at most 100 ms, reads at most 1024 bytes at a
// time and hands each read to the main thread as one received-data event, in order.
// When the device goes away (EIO, hang-up) it stops quietly; the port list's departure
// handling then closes the port. Any other read failure is one error event, then the
// reader stops.
//
// close() is synchronous: it discards unwritten output, switches RTS/CTS off, restores
// the saved attributes once output has drained, joins the reader and closes the fd.
// Events the reader queued before are dropped. A failure to restore the attributes
// (other than the device being gone) leaves the port open and reports the error event
// before close() returns. A closed port accepts close() and sends nothing. While
// suspended, open() and close() leave the line as the other program set it.
//
// The lock taken at open is an advisory flock(): other programs (avrdude) can still
// open the device, and nothing puts the line into exclusive-use mode. Linux termios has
// no DTR/DSR or DCD output flow control: those two settings are kept but not applied.
//
// Events go to the delegate on the main thread; the delegate is not owned. The opened
// event follows open() like its errors; the closed event comes within close(). The
// destructor closes an open port without telling the delegate.
class SerialPort : public QObject
{
    Q_OBJECT
public:
    enum class Parity { None, Odd, Even };
    Q_ENUM(Parity)

    SerialPort(const QString &name, const QString &path, QObject *parent = nullptr);
    ~SerialPort() override;

    QString name() const { return m_name; } // kernel name, e.g. ttyACM0; the text form in logs
    QString path() const { return m_path; } // device node, e.g. /dev/ttyACM0
    bool isOpen() const;

    void open();
    bool close();

    SerialPortDelegate *delegate() const { return m_delegate; }
    void setDelegate(SerialPortDelegate *delegate) { m_delegate = delegate; }

    // Line settings, applied at the next open.
    int baudRate() const { return m_baudRate; }
    void setBaudRate(int baud) { m_baudRate = baud; }
    Parity parity() const { return m_parity; }
    void setParity(Parity parity) { m_parity = parity; }
    int numberOfStopBits() const { return m_stopBits; }
    void setNumberOfStopBits(int bits) { m_stopBits = bits; }
    bool shouldEchoReceivedData() const { return m_echo; }
    void setShouldEchoReceivedData(bool echo) { m_echo = echo; }
    bool usesRTSCTSFlowControl() const { return m_rtsCts; }
    void setUsesRTSCTSFlowControl(bool on) { m_rtsCts = on; }
    bool usesDTRDSRFlowControl() const { return m_dtrDsr; }
    void setUsesDTRDSRFlowControl(bool on) { m_dtrDsr = on; }
    bool usesDCDOutputFlowControl() const { return m_dcd; }
    void setUsesDCDOutputFlowControl(bool on) { m_dcd = on; }
    bool rts() const { return m_rts; }
    void setRts(bool on) { m_rts = on; }
    bool dtr() const { return m_dtr; }
    void setDtr(bool on) { m_dtr = on; }

    // Another program (an upload's avrdude) is using the device: while suspended the port
    // reads nothing, so that it takes none of the board's replies, but keeps its
    // descriptor and lock. Calls nest; the last resume puts the port's own line settings
    // back, discards unread input and reads again.
    void suspendReading();
    void resumeReading();
    bool isReadingSuspended() const { return m_suspensions > 0; }

    // Called by the port list when the device has left the system or the application
    // quits: closes the port if open, then sends the removed event.
    void handleRemovalFromSystem();

private:
    struct Reader;

    void deliverData(quint64 session, const QByteArray &data);
    // Applies the line settings and drives RTS and DTR; a refused modem line is returned.
    std::optional<int> applyOwnSettings(int fd, const termios &options);
    void reportError(const SerialPortError &error);

    QString m_name;
    QString m_path;
    SerialPortDelegate *m_delegate = nullptr;
    int m_fd = -1;
    std::unique_ptr<Reader> m_reader;
    std::unique_ptr<termios> m_savedAttributes; // as found at open, put back by close
    std::unique_ptr<termios> m_ownAttributes;   // as set at open, put back after a suspension
    int m_suspensions = 0;
    // Bumped at every open and close: events queued by an earlier reader are dropped.
    quint64 m_session = 0;

    int m_baudRate = 19200;
    Parity m_parity = Parity::None;
    int m_stopBits = 1;
    bool m_echo = false;
    bool m_rtsCts = false;
    bool m_dtrDsr = false;
    bool m_dcd = false;
    bool m_rts = false;
    bool m_dtr = false;
};
