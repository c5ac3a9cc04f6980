#pragma once

#include <unistd.h>

#include <utility>

// Owns one file descriptor and closes it once: when destroyed, reset or assigned over.
// A move-only value, as std::unique_ptr is; -1 stands for none. close()'s result is
// not looked at: whoever must know it takes the descriptor with release() and closes
// it itself. Header-only and free of Qt, so that helper programs without Qt (the test
// board's simulator) share it.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

    // Lets go of the descriptor without closing it.
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};
