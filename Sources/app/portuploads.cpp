#include "portuploads.h"

#include "serialport.h"
#include "uploadconsole.h"
#include "uploadrunner.h"

#include <QTimer>

PortUploads::PortUploads(QObject *parent) : QObject(parent), m_runner(new UploadRunner(this))
{
    connect(m_runner, &UploadRunner::startFailed, this,
            [this](int, const QString &reason) { emit startFailed(reason); });
    connect(m_runner, &UploadRunner::finished, this, &PortUploads::finished);
}

PortUploads::~PortUploads()
{
    delete m_runner;
    m_runner = nullptr;
}

void PortUploads::setConsole(QPlainTextEdit *view)
{
    delete m_console;
    m_console = view ? new UploadConsole(view, this) : nullptr;
    if (m_console)
        connect(m_runner, &UploadRunner::textRead, m_console,
                [console = m_console](int, const QString &text) { console->append(text); });
}

void PortUploads::start(SerialPort *port, UploadLock lock, const QString &program,
                        const QString &workingDirectory, const QStringList &arguments)
{
    // avrdude opens the port itself. Should the user hold it open, the port must not
    // read the board's replies away from avrdude, nor change the line under it, until
    // the upload is over.
    port->suspendReading();
    const int upload = m_runner->start(program, workingDirectory, arguments);
    m_uploads.emplace(upload, Upload{port->path(), port->name(), port, std::move(lock)});
}

bool PortUploads::isRunningOn(const QString &path) const
{
    for (const auto &[number, upload] : m_uploads)
        if (upload.path == path)
            return true;
    return false;
}

QStringList PortUploads::portNames() const
{
    QStringList names;
    for (const auto &[number, upload] : m_uploads)
        names << upload.name;
    return names;
}

void PortUploads::stop(const QString &path, Ending why)
{
    for (auto &[number, upload] : m_uploads) {
        if (upload.path != path)
            continue;
        if (upload.ending != Ending::PortRemoved)
            upload.ending = why;
        // A bootloader drops its port on its own as avrdude ends (Caterina about half a
        // second after the last command): avrdude, still finishing, gets the moment it
        // needs, and its exit status tells whether the removal cut anything short.
        if (why == Ending::PortRemoved)
            QTimer::singleShot(removalGraceMs, this,
                               [this, number = number] { m_runner->stop(number); });
        else
            m_runner->stop(number);
        return;
    }
}

void PortUploads::stopAll(Ending why)
{
    for (auto &[number, upload] : m_uploads) {
        if (upload.ending != Ending::PortRemoved)
            upload.ending = why;
        m_runner->stop(number);
    }
}

void PortUploads::retakeLocks()
{
    for (auto &[number, upload] : m_uploads)
        upload.lock.retake();
}

void PortUploads::finished(int number, bool succeeded)
{
    const auto it = m_uploads.find(number);
    if (it == m_uploads.end())
        return;
    // Decided once all of avrdude's output is in: a port that went after avrdude had
    // done everything it was asked stopped nothing.
    if (succeeded && it->second.ending == Ending::PortRemoved)
        it->second.ending = Ending::ByItself;
    // The lock goes first: the port, should it be closed now, may then be opened again.
    it->second.lock.release();
    if (it->second.port)
        it->second.port->resumeReading();
    const QString name = it->second.name;
    const Ending why = it->second.ending;
    m_uploads.erase(it);
    emit ended(name, why);
}
