#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What the pty loop needs of a simulated bootloader: bytes in, replies out. Pure state,
// no I/O: feed() takes whatever bytes arrived, in any split.
class SimulatedBoard
{
public:
    virtual ~SimulatedBoard() = default;

    virtual std::vector<std::uint8_t> feed(const std::uint8_t *data, std::size_t size) = 0;

    // A command has begun and not yet ended.
    virtual bool midCommand() const = 0;
    // The line stayed silent mid-command: the partial command is forgotten.
    virtual void watchdogReset() = 0;

    virtual const std::vector<std::uint8_t> &flash() const = 0;
    // Preloads flash from offset 0; longer input is cut at the chip's size.
    virtual void loadFlash(const std::vector<std::uint8_t> &image) = 0;

    // Counts the commands after which the bootloader lets the host go (leave programming
    // mode on an optiboot, exit bootloader on a Caterina), so the caller can stop after one.
    virtual int leaveCount() const = 0;

    virtual void setTracing(bool on) = 0;
};
