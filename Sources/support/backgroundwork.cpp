#include "backgroundwork.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Made on first use: nothing runs before main(). Never destroyed: work that the
// process's end no longer waited for still counts itself out when it ends.
struct Running
{
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
};

Running &running()
{
    static auto *const instance = new Running;
    return *instance;
}

} // namespace

void BackgroundWork::run(std::function<void()> work)
{
    Running &state = running();
    {
        const std::lock_guard lock(state.mutex);
        ++state.count;
    }
    try {
        std::thread([work = std::move(work), &state] {
            work();
            const std::lock_guard lock(state.mutex);
            --state.count;
            state.ended.notify_all();
        }).detach();
    } catch (...) {
        const std::lock_guard lock(state.mutex);
        --state.count;
        throw;
    }
}

bool BackgroundWork::waitForAll(std::chrono::milliseconds bound)
{
    Running &state = running();
    std::unique_lock lock(state.mutex);
    return state.ended.wait_for(lock, bound, [&state] { return state.count == 0; });
}
