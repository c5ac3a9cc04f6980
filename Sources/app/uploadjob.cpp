#include "uploadjob.h"

#include <QTimer>

#include "bootloadertouch.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "systemlog.h"
#include "uploadcommand.h"
#include "uploadrunner.h"
#include "uploadtexts.h"

UploadJob::UploadJob(Plan plan, UploadRunner *runner, SerialPortManager *ports, QObject *parent)
    : QObject(parent), m_runner(runner), m_ports(ports), m_sketch(plan.port),
      m_sketchIdentity(ports->portInfo(plan.port)), m_portName(plan.port->name()),
      m_portPath(plan.port->path()), m_hold(std::move(plan.hold)),
      m_hexPath(std::move(plan.hexPath)), m_profile(std::move(plan.profile)),
      m_program(std::move(plan.program)), m_workingDirectory(std::move(plan.workingDirectory))
{
}

UploadJob::~UploadJob()
{
    // The hold goes with the job; a child still running was ended by the runner's owner.
    if (m_flashed)
        m_flashed->resumeReading();
}

void UploadJob::begin()
{
    if (touches())
        touch();
    else
        flash(m_sketch);
}

void UploadJob::moveTo(State next)
{
    m_state = next;
    if ((next == State::Ended || next == State::Flashing) && m_touch) {
        // Its own end, or a cancel: it tells nothing more. Perhaps inside its signal.
        m_touch->disconnect(this);
        m_touch->cancel();
        m_touch->deleteLater();
        m_touch = nullptr;
    }
}

void UploadJob::touch()
{
    // Our own descriptor would keep DTR up through the touch's close: no reset. The hold
    // lets go of the node too; its close runs in the background and may come after the
    // touch's, which resets the board all the same: the last close drops DTR, and 1200
    // baud with hang-up on close belong to the tty, not to a descriptor. The sketch's
    // node goes away with the reset; the bootloader's is held as soon as it is there.
    if (m_sketch->isOpen())
        m_sketch->close();
    m_hold.release();
    m_touch = new BootloaderTouch(m_ports, this);
    connect(m_touch, &BootloaderTouch::touchEnded, this,
            [this] { moveTo(State::WaitingForBootloader); });
    connect(m_touch, &BootloaderTouch::bootloaderFound, this, &UploadJob::bootloaderFound);
    connect(m_touch, &BootloaderTouch::timedOut, this, [this] {
        end(Ending::NoBootloader, UploadTexts::noBootloader(m_portName, m_touch->timeout()));
    });
    connect(m_touch, &BootloaderTouch::touchFailed, this, [this](const QString &reason) {
        end(Ending::TouchFailed, UploadTexts::touchFailed(m_portName, reason));
    });
    emit said(UploadTexts::resetting(m_portName));
    moveTo(State::Touching);
    m_touch->start(m_sketch, m_profile.usb());
}

void UploadJob::bootloaderFound(SerialPort *bootloader)
{
    m_hold = BoardHold::take(bootloader->path());
    if (m_hold.state() == UploadLock::State::TakenElsewhere) {
        end(Ending::Refused, UploadTexts::runningElsewhere(bootloader->name(), m_hold.holder()));
        return;
    }
    m_hold.logWhenUnavailable(bootloader->path());
    emit bootloaderReached();
    flash(bootloader);
}

void UploadJob::flash(SerialPort *port)
{
    m_portName = port->name();
    m_portPath = port->path();
    // Each upload's lines in the log start after a blank one, with what is run and where.
    systemLog(QString());
    systemLog(m_program);
    systemLog(m_workingDirectory);
    // avrdude opens the port itself. Should the user hold it open, the port must not
    // read the board's replies away from avrdude, nor change the line under it, until
    // the upload is over.
    port->suspendReading();
    m_flashed = port;
    moveTo(State::Flashing);
    emit flashing(m_portName);
    m_upload = m_runner->start(m_program, m_workingDirectory,
                               avrdudeArguments(m_profile, m_portPath, m_hexPath));
}

void UploadJob::stop(Ending why)
{
    switch (m_state) {
    case State::Touching:
    case State::WaitingForBootloader:
        end(why);
        break;
    case State::Flashing:
        if (m_ending != Ending::PortRemoved)
            m_ending = why;
        // A bootloader drops its port on its own as avrdude ends (Caterina about half a
        // second after the last command): avrdude, still finishing, gets the moment it
        // needs, and its exit status tells whether the removal cut anything short.
        if (why == Ending::PortRemoved)
            QTimer::singleShot(removalGrace, this, [this, upload = m_upload] {
                if (m_state == State::Flashing && m_upload == upload)
                    m_runner->stop(upload);
            });
        else
            m_runner->stop(m_upload);
        break;
    case State::Ended:
        break;
    }
}

void UploadJob::flashed(bool succeeded)
{
    if (m_state != State::Flashing)
        return;
    // Decided once all of avrdude's output is in: a port that went after avrdude had
    // done everything it was asked stopped nothing.
    end(succeeded && m_ending == Ending::PortRemoved ? Ending::ByItself : m_ending);
}

bool UploadJob::confirmHold()
{
    if (m_state == State::Ended)
        return true;
    const bool lostBefore = m_hold.isLost();
    if (m_hold.confirm())
        return true;
    if (!lostBefore) // once: it stays true for the rest of the upload
        emit said(UploadTexts::holdLost(m_portName));
    return false;
}

void UploadJob::end(Ending why, const QString &message)
{
    if (m_state == State::Ended)
        return;
    m_ending = why;
    moveTo(State::Ended);
    // The hold goes first: the port, should it be closed now, may then be opened again.
    m_hold.release();
    if (m_flashed)
        m_flashed->resumeReading();
    m_flashed.clear();
    m_upload = 0;
    // Said once avrdude's last output is shown, so that nothing of it follows the words.
    if (!message.isEmpty())
        emit said(message);
    else if (why == Ending::Stopped)
        emit said(UploadTexts::stopped(m_portName));
    else if (why == Ending::PortRemoved)
        emit said(UploadTexts::portRemoved(m_portName));
    emit ended(this);
}
