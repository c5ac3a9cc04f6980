#pragma once

#include "boardhold.h"
#include "device.h"
#include "serialportinfo.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>

class BootloaderTouch;
class SerialPort;
class SerialPortManager;
class UploadRunner;

// One press of Upload: its port, the board's identity, the board's hold, the file and
// the profile, from the press to the end. Made and driven by PortUploads, main thread
// only.
//
// Its life is one state, moved only by moveTo(): a profile reset by a 1200-baud touch
// goes Touching (the touch's own open and close) → WaitingForBootloader → Flashing;
// any other goes straight to Flashing, where avrdude writes the board. Every end (done,
// Stop, unplugged, no bootloader, the touch refused, the bootloader's board taken
// elsewhere, the application going) goes through end(): the hold is let go, the port
// reads again, what the user is to know is said, and then ended(). After a touch the
// flashed port is the bootloader's, which becomes the job's port (its name and path);
// the sketch's port stays the one the user pressed Upload on.
class UploadJob : public QObject
{
    Q_OBJECT
public:
    enum class State { Touching, WaitingForBootloader, Flashing, Ended };
    Q_ENUM(State)
    // Why it ended, as far as we know: avrdude's own end is told by avrdude.
    enum class Ending { ByItself, Stopped, PortRemoved, NoBootloader, TouchFailed, Refused };
    Q_ENUM(Ending)

    struct Plan
    {
        SerialPort *port = nullptr; // selected and listed
        BoardHold hold;             // taken on port
        QString hexPath;
        Device profile;
        QString program; // avrdude, run in workingDirectory
        QString workingDirectory;
    };

    // runner and ports outlive the job.
    UploadJob(Plan plan, UploadRunner *runner, SerialPortManager *ports, QObject *parent = nullptr);
    ~UploadJob() override;

    // Touching or Flashing from here; says what it does.
    void begin();
    // Asks it to end: a touch ends at once, avrdude once its child has gone. An unplug
    // says more than a later Stop, and is what ended() tells.
    void stop(Ending why);
    // Its avrdude has exited (succeeded: with status 0) and all of its output is shown.
    void flashed(bool succeeded);
    // Says so when the board's hold was lost; false then.
    bool confirmHold();

    State state() const { return m_state; }
    Ending ending() const { return m_ending; }
    int upload() const { return m_upload; } // the runner's number while Flashing, or 0
    QString portName() const { return m_portName; }
    QString portPath() const { return m_portPath; }
    // The port Upload was pressed on: through a touch, the board's sketch.
    SerialPort *sketch() const { return m_sketch; }
    // Its profile's board is reset by a 1200-baud touch.
    bool touches() const { return m_profile.reset() == Device::Reset::Touch1200; }
    // What udev told of the sketch's port at the press, to know it when it comes back.
    const SerialPortInfo &sketchIdentity() const { return m_sketchIdentity; }

signals:
    // Just before avrdude is started to the port: what must be asked for before the
    // board is written is asked for here.
    void flashing(const QString &portName);
    // The touched board came back in its bootloader, which is flashed next.
    void bootloaderReached();
    // One sentence of the upload's own.
    void said(const QString &message);
    // Once, from end(): the hold is gone and the port reads again.
    void ended(UploadJob *job);

private:
    void moveTo(State next);
    void touch();
    void bootloaderFound(SerialPort *bootloader);
    void flash(SerialPort *port);
    void end(Ending why, const QString &message = {});

    // How long avrdude may go on after its port left before it is stopped.
    static constexpr std::chrono::milliseconds removalGrace{1000};

    State m_state = State::Touching;
    Ending m_ending = Ending::ByItself;
    UploadRunner *m_runner = nullptr;
    SerialPortManager *m_ports = nullptr;
    QPointer<SerialPort> m_sketch;
    SerialPortInfo m_sketchIdentity;
    QPointer<SerialPort> m_flashed; // reads nothing while avrdude has the line
    QString m_portName;
    QString m_portPath;
    BoardHold m_hold;
    QString m_hexPath;
    Device m_profile;
    QString m_program;
    QString m_workingDirectory;
    BootloaderTouch *m_touch = nullptr; // a child, while Touching or WaitingForBootloader
    int m_upload = 0;
};
