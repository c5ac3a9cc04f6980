#pragma once

// What both measured programs do at their first paint: write one line to standard
// output, the monotonic time in ns once the paint is done, the process's CPU time so far
// in µs, its peak resident memory in KiB and a count the driver checks (the profiles
// listed), then quit.

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>
#include <functional>
#include <sys/resource.h>

class FirstPaint : public QObject
{
public:
    FirstPaint(QWidget *window, std::function<int()> count)
        : QObject(window), m_window(window), m_count(std::move(count))
    {
        // On the application, the last filter there, so the first to see the paint: what
        // the program itself queues at its first paint comes after the report.
        qApp->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::Paint && !m_painted) {
            m_painted = true;
            // The next turn of the loop: the paint has been drawn and flushed by then.
            QTimer::singleShot(0, this, [this] { report(); });
        }
        return false;
    }

private:
    void report()
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const long long cpuUs =
            (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
            usage.ru_stime.tv_usec;
        std::printf("%lld %lld %ld %d\n",
                    static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec, cpuUs,
                    usage.ru_maxrss, m_count());
        std::fflush(stdout);
        QCoreApplication::quit();
    }

    QWidget *m_window = nullptr;
    std::function<int()> m_count;
    bool m_painted = false;
};
