/*
 * Runs each look on a detached thread and lets either its result or the timer answer, whichever
 * reaches the main thread first. Both call stop() before they emit, which silences the other and
 * leaves a slot free to call start() again.
 */
#include "locklook.h"

#include "locksearch.h"

#include <QCoreApplication>
#include <QPointer>

#include <thread>

LockLook::LockLook(QObject *parent) : QObject(parent)
{
    m_bound.setSingleShot(true);
    connect(&m_bound, &QTimer::timeout, this, [this] {
        stop();
        emit answered(UploadLock::Look::GaveUp, {});
    });
}

LockLook::~LockLook()
{
    stop();
}

void LockLook::stop()
{
    m_bound.stop();
    if (m_stopped)
        m_stopped->store(true);
    // Drops only this object's share; the thread holds its own and can still read the flag.
    m_stopped.reset();
}

void LockLook::start(const QString &devicePath, std::chrono::milliseconds bound)
{
    stop();
    // A new flag for each look: clearing the old one would let the thread just stopped carry on
    // and answer.
    m_stopped = std::make_shared<std::atomic<bool>>(false);
    m_bound.start(bound);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::thread([path = devicePath, deadline, stopped = m_stopped,
                 self = QPointer<LockLook>(this)] {
        const LockSearch::GiveUp timeIsUp = LockSearch::until(deadline);
        UploadLock::Holder holder;
        const UploadLock::Look look = UploadLock::look(
            path, &holder, [&stopped, &timeIsUp] { return stopped->load() || timeIsUp(); });
        // Only the main thread looks at self, and only while the look is its latest; the
        // application outlives it.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, stopped, look, holder = std::move(holder)] {
                if (!self || stopped->load())
                    return;
                self->stop();
                emit self->answered(look, holder);
            },
            Qt::QueuedConnection);
    }).detach();
}
