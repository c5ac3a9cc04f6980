#pragma once

#include "uploadlock.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>

// UploadLock's look at a board's lock, off the caller's thread: /proc/locks is as long as
// any user makes it, and the kernel may take seconds to produce it.
//
// Round trip: start() hands the path to a detached thread of its own, which looks until it
// has the answer, the bound passes, or this object is gone or started anew; answered()
// comes back on the main thread, the only one to call this object, after start() has
// returned, once per start() unless the object went or started again first. At the bound
// a timer of this object answers GaveUp whatever the thread is doing: one read of a long
// /proc/locks can take the kernel a quarter of a second. The thread owns all it touches;
// it ends within one page of /proc/locks of being told to.
class LockLook : public QObject
{
    Q_OBJECT
public:
    explicit LockLook(QObject *parent = nullptr);
    ~LockLook() override;

    // Looks at devicePath's lock for at most bound. Ends a look still under way, in silence.
    void start(const QString &devicePath, std::chrono::milliseconds bound);

signals:
    // GaveUp when the bound passed first; holder is set when Taken.
    void answered(UploadLock::Look look, const UploadLock::Holder &holder);

private:
    void stop();

    std::shared_ptr<std::atomic<bool>> m_stopped;
    QTimer m_bound;
};
