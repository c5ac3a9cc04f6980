/*
 * Owns the upload jobs and carries events between them, the runner they share and the listeners.
 * start() connects a job, puts it in m_jobs and begins it; the runner's result finds its job again
 * by upload number, and a job's ended signal leads to jobEnded(), which takes it off the list and
 * tells the listeners. A job may end inside begin() or stop(), so m_jobs can shrink during those
 * calls.
 */
#include "portuploads.h"

#include "serialport.h"
#include "serialportmanager.h"
#include "uploadconsole.h"
#include "uploadrunner.h"

#include <algorithm>

PortUploads::PortUploads(SerialPortManager *ports, QObject *parent)
    : QObject(parent), m_ports(ports), m_runner(new UploadRunner(this))
{
    connect(m_runner, &UploadRunner::startFailed, this,
            [this](int, const QString &reason) { emit startFailed(reason); });
    connect(m_runner, &UploadRunner::finished, this, [this](int upload, bool succeeded) {
        // A result whose number matches no listed job is dropped.
        if (UploadJob *job = jobOfUpload(upload))
            job->flashed(succeeded);
    });
}

PortUploads::~PortUploads()
{
    // The jobs whose children end now end with them, and go with this.
    m_destroying = true;
    // The runner goes while the jobs are still listed, so a result it reports while ending can
    // still find its job; m_destroying keeps jobEnded() from changing the list meanwhile.
    delete m_runner;
    m_runner = nullptr;
    m_jobs.clear();
}

void PortUploads::setConsole(QPlainTextEdit *view)
{
    // Deleting the old console also cuts its textRead connection, as it is that connection's
    // context object. A null view leaves no console.
    delete m_console;
    m_console = view ? new UploadConsole(view, this) : nullptr;
    if (m_console)
        connect(m_runner, &UploadRunner::textRead, m_console,
                [console = m_console](int, const QString &text) { console->append(text); });
}

void PortUploads::start(UploadJob::Plan plan)
{
    auto job = std::make_unique<UploadJob>(std::move(plan), m_runner, m_ports, this);
    UploadJob *started = job.get();
    connect(started, &UploadJob::said, this, &PortUploads::said);
    connect(started, &UploadJob::flashing, this, &PortUploads::uploadStarting);
    connect(started, &UploadJob::bootloaderReached, this, &PortUploads::bootloaderReached);
    connect(started, &UploadJob::ended, this, &PortUploads::jobEnded);
    // Listed and connected before begin(), because the job may end in there and jobEnded() looks
    // for it in m_jobs. The pointer started outlives that, as the job is then deleted only later.
    m_jobs.push_back(std::move(job));
    started->begin();
    // Remembers the touched port and its identity for returnedSketch(). There is one such record,
    // so a later touch replaces it.
    if (started->state() == UploadJob::State::Touching)
        m_returning = {started->sketch(), started->sketchIdentity()};
    // A job that has already ended was announced by jobEnded().
    if (started->state() != UploadJob::State::Ended)
        emit runningUploadPortsChanged(portNames());
}

UploadJob *PortUploads::jobOfUpload(int upload) const
{
    for (const auto &job : m_jobs)
        if (job->upload() == upload)
            return job.get();
    return nullptr;
}

bool PortUploads::isBusy(const SerialPort *port) const
{
    return port && std::any_of(m_jobs.begin(), m_jobs.end(), [port](const auto &job) {
               // Matches the port object or the path, since the job's current path may belong to
               // another port than its sketch.
               return job->sketch() == port || job->portPath() == port->path();
           });
}

bool PortUploads::isTouchSketch(const SerialPort *port) const
{
    return port && std::any_of(m_jobs.begin(), m_jobs.end(), [port](const auto &job) {
               return job->sketch() == port && job->touches();
           });
}

QStringList PortUploads::portNames() const
{
    QStringList names;
    for (const auto &job : m_jobs)
        names << job->portName();
    return names;
}

void PortUploads::stop(const SerialPort *port, Ending why)
{
    for (const auto &job : m_jobs) {
        if (port && (job->sketch() == port || job->portPath() == port->path())) {
            job->stop(why);
            // Returns at once, as stop() may have erased the job and made the loop's iterators
            // invalid.
            return;
        }
    }
}

void PortUploads::stopAll(Ending why)
{
    // A touch ends at once, and its job leaves the list.
    std::vector<UploadJob *> jobs;
    // Walks a copy, so that jobs leaving m_jobs do not disturb the loop; an ended job is deleted
    // later, which keeps the copied pointers valid here.
    for (const auto &job : m_jobs)
        jobs.push_back(job.get());
    for (UploadJob *job : jobs)
        job->stop(why);
}

void PortUploads::portLeft(const QString &path)
{
    for (const auto &job : m_jobs) {
        // Only a flashing job is stopped here; one in another state is left as it is when its path
        // goes.
        if (job->state() == UploadJob::State::Flashing && job->portPath() == path) {
            job->stop(Ending::PortRemoved);
            return;
        }
    }
}

void PortUploads::confirmHolds()
{
    for (const auto &job : m_jobs)
        job->confirmHold();
}

SerialPort *PortUploads::returnedSketch(const QList<SerialPort *> &arrivals)
{
    SerialPort *sketch = m_returning.port;
    // The same port object is not enough: its info must also equal what was noted at the touch, or
    // another device could pass for the sketch.
    if (!sketch || !arrivals.contains(sketch) || m_ports->portInfo(sketch) != m_returning.identity)
        return nullptr;
    // Cleared, so a return is reported once per touch.
    m_returning = {};
    return sketch;
}

void PortUploads::jobEnded(UploadJob *job)
{
    const auto it = std::find_if(m_jobs.begin(), m_jobs.end(),
                                 [job](const auto &owned) { return owned.get() == job; });
    if (it == m_jobs.end())
        return;
    if (!m_destroying) {
        // It is inside its own end() now.
        it->release()->deleteLater();
        m_jobs.erase(it);
    }
    emit ended(job->portName(), job->ending());
    emit runningUploadPortsChanged(portNames());
    if (job->touches() && job->sketch())
        emit touchedSketchLetGo(job->sketch());
}
