#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class MockDevices;
class SimulatorProcess;

// An Arduino Leonardo on a umockdev testbed, as Linux shows it. Its sketch's port
// (2341:8036) resets the board when it is closed by its last user at 1200 baud with
// hang-up on close (DTR drops): the port leaves, and after a while the bootloader's port
// (2341:0036) arrives in the same USB socket, behind it the simulated Caterina
// (stk500sim --board caterina on the node's own pty). When the bootloader lets go (after
// avrdude's exit command and close, or 8 s without a byte) its port leaves and the
// sketch's comes back, with its flash kept for the next reset.
//
// How the touch is seen: umockdev backs each node with a pty, and the board holds its
// far end. Every 10 ms the board looks at it: poll() tells whether any process has the
// node open (POLLHUP while none has), and tcgetattr() on the far end reads the line's
// termios as the last user left it. A close at 1200 baud with HUPCL set is the touch; a
// line whose settings changed while the board was not looking was opened and closed in
// between, which counts the same. A serial monitor at any other speed changes nothing.
// The node starts without HUPCL, as after `stty -hupcl`.
//
// Main thread only; the test's event loop must run (QTRY_*, QSignalSpy::wait) for the
// board to notice anything.
class TouchBoard : public QObject
{
    Q_OBJECT
public:
    enum class Kind {
        Leonardo,
        NeverComesBack, // resets, and then nothing comes: no bootloader, no sketch
        IgnoresTouch,   // a board without the touch: the port stays as it is
    };
    enum class Phase { Sketch, Resetting, Bootloader, Gone };

    struct Options
    {
        Kind kind = Kind::Leonardo;
        QString sketchName = QStringLiteral("ttyACM0");
        int sketchMinor = 0;
        // The bootloader's node; the sketch's own name comes back on a system where the
        // old node was freed in time.
        QString bootloaderName = QStringLiteral("ttyACM1");
        int bootloaderMinor = 1;
        int usbSocket = 1;
        int enumerationMs = 300; // from the touch to the bootloader's port
        int bootloaderIdleMs = 8000;
        int sketchReturnMs = 300; // from the bootloader's end to the sketch's port
        // As a real Caterina, whose port goes some time after avrdude's last command: the
        // bootloader's port leaves this long after the last avrdude of this process has
        // exited. -1: as soon as the bootloader ends.
        int leavesAfterAvrdudeMs = -1;
        // Its USB device as a sysfs shows it that tells no device type (MockDevices): no
        // USB path is known for either port, only the ids udev gives.
        bool usbPathKnown = true;
    };

    // A board in USB socket 1-<socket> with nodes of its own (ttyACM<2·socket> for the
    // sketch, the next for the bootloader), so that boards of one testbed never meet.
    static Options inSocket(int socket, Kind kind = Kind::Leonardo);

    TouchBoard(MockDevices &devices, const Options &options);
    ~TouchBoard() override;

    // Plugs the board in: its sketch's port is announced.
    void plug();

    Phase phase() const { return m_phase; }
    int resets() const { return m_resets; }
    QString sketchSyspath() const { return m_sketchSyspath; }
    QString sketchNode() const { return QStringLiteral("/dev/") + m_options.sketchName; }
    QString bootloaderNode() const { return QStringLiteral("/dev/") + m_options.bootloaderName; }
    // The flash as the last bootloader session left it; erased before any.
    QByteArray flash() const { return m_flash; }

signals:
    void wasReset();
    void bootloaderListed();
    void sketchBack();

private:
    void look();
    void reset();
    void bootloaderUp();
    void bootloaderEnded();
    void bootloaderLeaves();

    MockDevices &m_devices;
    Options m_options;
    Phase m_phase = Phase::Gone;
    int m_resets = 0;
    QString m_usbDevice;
    QString m_sketchSyspath;
    QString m_bootloaderSyspath;
    int m_sketchFarEnd = -1; // the testbed's, for the testbed's life
    bool m_wasOpen = false;
    QByteArray m_lastLine;  // the termios last seen, as bytes
    QByteArray m_firstLine; // the node's line when it was made
    QTimer m_look;
    std::unique_ptr<SimulatorProcess> m_bootloader;
    QByteArray m_flash;
};
