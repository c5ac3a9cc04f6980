#include "bootloader.h"

#include <algorithm>
#include <cstdio>

namespace {

// STK500 version 1 (Atmel AVR061) codes.
constexpr std::uint8_t CRC_EOP = 0x20;
constexpr std::uint8_t STK_OK = 0x10;
constexpr std::uint8_t STK_FAILED = 0x11;
constexpr std::uint8_t STK_INSYNC = 0x14;
constexpr std::uint8_t STK_NOSYNC = 0x15;

constexpr std::uint8_t STK_GET_SYNC = 0x30;
constexpr std::uint8_t STK_SET_PARAMETER = 0x40;
constexpr std::uint8_t STK_GET_PARAMETER = 0x41;
constexpr std::uint8_t STK_SET_DEVICE = 0x42;
constexpr std::uint8_t STK_SET_DEVICE_EXT = 0x45;
constexpr std::uint8_t STK_ENTER_PROGMODE = 0x50;
constexpr std::uint8_t STK_LEAVE_PROGMODE = 0x51;
constexpr std::uint8_t STK_LOAD_ADDRESS = 0x55;
constexpr std::uint8_t STK_UNIVERSAL = 0x56;
constexpr std::uint8_t STK_PROG_FLASH = 0x60;
constexpr std::uint8_t STK_PROG_DATA = 0x61;
constexpr std::uint8_t STK_PROG_FUSE = 0x62;
constexpr std::uint8_t STK_PROG_LOCK = 0x63;
constexpr std::uint8_t STK_PROG_PAGE = 0x64;
constexpr std::uint8_t STK_PROG_FUSE_EXT = 0x65;
constexpr std::uint8_t STK_READ_PAGE = 0x74;
constexpr std::uint8_t STK_READ_SIGN = 0x75;
constexpr std::uint8_t STK_READ_OSCCAL_EXT = 0x78;

constexpr std::uint8_t STK_SW_MAJOR = 0x81;
constexpr std::uint8_t STK_SW_MINOR = 0x82;

// What optiboot 4.4 reports: its version, and 3 for every other parameter, which is
// why avrdude shows "Hardware Version: 3" and "Vtarget: 0.3 V" for an Uno.
constexpr std::uint8_t optibootMajor = 4;
constexpr std::uint8_t optibootMinor = 4;
constexpr std::uint8_t otherParameters = 3;

constexpr std::uint8_t signature[3] = {0x1E, 0x95, 0x0F}; // ATmega328P

// Argument bytes after the command byte, before CRC_EOP, for commands of fixed size.
std::size_t fixedArguments(std::uint8_t command)
{
    switch (command) {
    case STK_SET_PARAMETER:
    case STK_LOAD_ADDRESS:
    case STK_PROG_FLASH:
    case STK_PROG_FUSE:
        return 2;
    case STK_GET_PARAMETER:
    case STK_PROG_DATA:
    case STK_PROG_LOCK:
    case STK_READ_OSCCAL_EXT:
        return 1;
    case STK_SET_DEVICE:
        return 20;
    case STK_PROG_FUSE_EXT:
        return 3;
    case STK_UNIVERSAL:
        return 4;
    case STK_READ_PAGE:
        return 3;
    default:
        return 0;
    }
}

} // namespace

Bootloader::Bootloader() : m_flash(flashSize, 0xFF), m_eeprom(eepromSize, 0xFF) {}

void Bootloader::loadFlash(const std::vector<std::uint8_t> &image)
{
    std::copy_n(image.begin(), std::min(image.size(), m_flash.size()), m_flash.begin());
}

void Bootloader::watchdogReset()
{
    if (m_trace && !m_command.empty())
        std::fprintf(stderr, "stk500sim: watchdog reset, %zu bytes of command 0x%02x dropped\n",
                     m_command.size(), m_command.front());
    m_command.clear();
}

std::size_t Bootloader::needed() const
{
    if (m_command.empty())
        return 0;
    const std::uint8_t command = m_command.front();
    std::size_t arguments = fixedArguments(command);
    if (command == STK_PROG_PAGE) {
        // Length (big-endian) and memory type first; then the length tells the rest.
        if (m_command.size() < 4)
            return 4 - m_command.size();
        arguments = 3 + ((std::size_t(m_command[1]) << 8) | m_command[2]);
    } else if (command == STK_SET_DEVICE_EXT) {
        // Its first argument counts the arguments, itself included.
        if (m_command.size() < 2)
            return 1;
        arguments = std::max<std::size_t>(m_command[1], 1);
    }
    const std::size_t total = 1 + arguments + 1;
    return total - m_command.size();
}

std::vector<std::uint8_t> Bootloader::feed(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::uint8_t> reply;
    for (std::size_t i = 0; i < size; ++i) {
        m_command.push_back(data[i]);
        if (needed() > 0)
            continue;
        if (m_command.back() != CRC_EOP) {
            // Out of step (line noise, a stray byte from an earlier session): say so, and
            // read the byte that should have ended the command as the start of the next.
            // On a real board avrdude's reset pulse restarts the bootloader between sync
            // attempts; a pty carries no DTR, and without this a stream one byte out of
            // step would stay out of step for every "0x30 0x20" that avrdude sends.
            if (m_trace)
                std::fprintf(stderr, "stk500sim: no sync (command 0x%02x, %zu bytes)\n",
                             m_command.front(), m_command.size());
            reply.push_back(STK_NOSYNC);
            m_command.assign(1, data[i]);
            continue;
        }
        execute(reply);
        m_command.clear();
    }
    return reply;
}

void Bootloader::execute(std::vector<std::uint8_t> &reply)
{
    const std::uint8_t command = m_command.front();
    if (m_trace)
        std::fprintf(stderr, "stk500sim: command 0x%02x, %zu bytes\n", command, m_command.size());

    switch (command) {
    case STK_GET_PARAMETER: {
        reply.push_back(STK_INSYNC);
        const std::uint8_t which = m_command[1];
        reply.push_back(which == STK_SW_MAJOR   ? optibootMajor
                        : which == STK_SW_MINOR ? optibootMinor
                                                : otherParameters);
        break;
    }
    case STK_ENTER_PROGMODE:
        reply.push_back(STK_INSYNC);
        break;
    case STK_LEAVE_PROGMODE:
        ++m_leaveCount;
        reply.push_back(STK_INSYNC);
        break;
    case STK_LOAD_ADDRESS:
        m_wordAddress = std::uint16_t(m_command[1] | (m_command[2] << 8));
        reply.push_back(STK_INSYNC);
        break;
    case STK_UNIVERSAL:
        // Optiboot does not pass SPI instructions on; it answers every one with zero.
        reply.push_back(STK_INSYNC);
        reply.push_back(0x00);
        break;
    case STK_READ_SIGN:
        reply.push_back(STK_INSYNC);
        reply.insert(reply.end(), std::begin(signature), std::end(signature));
        break;
    case STK_PROG_PAGE:
        programPage(reply);
        return;
    case STK_READ_PAGE:
        readPage(reply);
        return;
    default:
        // Sync, set device, set parameter and whatever else: acknowledged, like optiboot.
        reply.push_back(STK_INSYNC);
        break;
    }
    reply.push_back(STK_OK);
}

void Bootloader::programPage(std::vector<std::uint8_t> &reply)
{
    const std::size_t length = (std::size_t(m_command[1]) << 8) | m_command[2];
    const std::uint8_t memoryType = m_command[3];
    const std::uint8_t *data = m_command.data() + 4;
    reply.push_back(STK_INSYNC);
    if (memoryType == 'F') {
        // The bootloader erases each page before writing it, so what was there before
        // does not shine through; the address wraps like the chip's program counter.
        const std::size_t start = std::size_t(m_wordAddress) * 2 % flashSize;
        for (std::size_t page = start / pageSize * pageSize; page < start + length;
             page += pageSize)
            std::fill_n(m_flash.begin() + page % flashSize, pageSize, 0xFF);
        for (std::size_t i = 0; i < length; ++i)
            m_flash[(start + i) % flashSize] = data[i];
    } else if (memoryType == 'E') {
        for (std::size_t i = 0; i < length; ++i)
            m_eeprom[(m_wordAddress + i) % eepromSize] = data[i];
    } else {
        reply.push_back(STK_FAILED);
        return;
    }
    reply.push_back(STK_OK);
}

void Bootloader::readPage(std::vector<std::uint8_t> &reply)
{
    const std::size_t length = (std::size_t(m_command[1]) << 8) | m_command[2];
    const std::uint8_t memoryType = m_command[3];
    reply.push_back(STK_INSYNC);
    if (memoryType == 'F') {
        const std::size_t start = std::size_t(m_wordAddress) * 2 % flashSize;
        for (std::size_t i = 0; i < length; ++i)
            reply.push_back(m_flash[(start + i) % flashSize]);
    } else if (memoryType == 'E') {
        for (std::size_t i = 0; i < length; ++i)
            reply.push_back(m_eeprom[(m_wordAddress + i) % eepromSize]);
    } else {
        reply.push_back(STK_FAILED);
        return;
    }
    reply.push_back(STK_OK);
}
