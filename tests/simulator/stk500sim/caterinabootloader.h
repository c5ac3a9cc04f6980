#pragma once

#include "simulatedboard.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The serial side of an ATmega32U4's Arduino bootloader (Caterina, as shipped on the
// Leonardo and the Micro): AVR109 commands in, replies out, with Caterina's answers
// (software id "CATERIN", version 1.0, 128-byte blocks, signature 1E 95 87). Pure state,
// no I/O. The byte-at-a-time commands ('c', 'C', 'm', 'R', 'D', 'd') are not there:
// avrdude uses them only with a bootloader that lacks block support.
class CaterinaBootloader final : public SimulatedBoard
{
public:
    static constexpr std::size_t flashSize = 32 * 1024;
    // The 4 KiB boot section at the top holds Caterina itself; its lock bits keep writes
    // and the chip erase out of it.
    static constexpr std::size_t bootStart = 0x7000;
    static constexpr std::size_t eepromSize = 1024;
    static constexpr std::size_t pageSize = 128;

    CaterinaBootloader();

    std::vector<std::uint8_t> feed(const std::uint8_t *data, std::size_t size) override;

    bool midCommand() const override { return !m_command.empty(); }
    // Caterina itself would wait for the rest for ever; a dropped half command lets the
    // next session through when a test kills avrdude mid-block.
    void watchdogReset() override;

    const std::vector<std::uint8_t> &flash() const override { return m_flash; }
    void loadFlash(const std::vector<std::uint8_t> &image) override;

    // Counts the exit-bootloader commands ('E'): after one the board starts its sketch.
    int leaveCount() const override { return m_exitCount; }

    void setTracing(bool on) override { m_trace = on; }

private:
    std::size_t needed() const;
    void execute(std::vector<std::uint8_t> &reply);
    void writeBlock(std::vector<std::uint8_t> &reply);
    void readBlock(std::vector<std::uint8_t> &reply);

    std::vector<std::uint8_t> m_flash;
    std::vector<std::uint8_t> m_eeprom;
    std::vector<std::uint8_t> m_command;
    // Caterina keeps a byte address: the word address of 'A' times two, which is also
    // twice the EEPROM address.
    std::uint32_t m_address = 0;
    int m_exitCount = 0;
    bool m_trace = false;
};
