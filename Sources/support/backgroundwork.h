#pragma once

#include <chrono>
#include <functional>

// Work that must not hold the main thread (a close that the driver may stall, a touch)
// runs on a thread of its own that nobody joins, from any thread. The process waits for
// all of it once, at its end, for a bounded time, so that none of it runs on into what
// the application tears down after (the application object, the log's sink). The work
// owns what it uses, or uses only what lives until that wait.
class BackgroundWork
{
public:
    // Throws std::system_error when no thread can be had, as std::thread does.
    static void run(std::function<void()> work);
    // True when all work that was started has ended within the bound.
    static bool waitForAll(std::chrono::milliseconds bound);
};
