#pragma once

#include "simulatedboard.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The serial side of an ATmega328P's Arduino bootloader (optiboot 4.4, as shipped on the
// Uno): STK500 version 1 commands in, replies out. Pure state, no I/O: feed() takes
// whatever bytes arrived, in any split, and returns what the board would send back.
class Bootloader final : public SimulatedBoard
{
public:
    static constexpr std::size_t flashSize = 32 * 1024;
    static constexpr std::size_t eepromSize = 1024;
    static constexpr std::size_t pageSize = 128; // bytes, as the chip erases and writes

    Bootloader();

    std::vector<std::uint8_t> feed(const std::uint8_t *data, std::size_t size) override;

    // A command has begun and not yet ended.
    bool midCommand() const override { return !m_command.empty(); }
    // What optiboot's watchdog does when the line stays silent mid-command: the board
    // restarts and the partial command is forgotten.
    void watchdogReset() override;

    const std::vector<std::uint8_t> &flash() const override { return m_flash; }
    // Preloads flash from offset 0; longer input is cut at the chip's size.
    void loadFlash(const std::vector<std::uint8_t> &image) override;

    // Counts the leave-programming-mode commands seen, so the caller can stop after one.
    int leaveCount() const override { return m_leaveCount; }

    bool tracing() const { return m_trace; }
    void setTracing(bool on) override { m_trace = on; }

private:
    // Bytes still needed before the command in m_command is complete (EOP included);
    // zero while waiting for a command byte.
    std::size_t needed() const;
    void execute(std::vector<std::uint8_t> &reply);
    void programPage(std::vector<std::uint8_t> &reply);
    void readPage(std::vector<std::uint8_t> &reply);

    std::vector<std::uint8_t> m_flash;
    std::vector<std::uint8_t> m_eeprom;
    std::vector<std::uint8_t> m_command;
    std::uint16_t m_wordAddress = 0;
    int m_leaveCount = 0;
    bool m_trace = false;
};
