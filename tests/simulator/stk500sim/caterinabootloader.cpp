#include "caterinabootloader.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

constexpr std::uint8_t ok = '\r';
constexpr std::uint8_t unknown = '?';
// AVR109's resynchronisation byte: Caterina reads it and says nothing.
constexpr std::uint8_t escape = 0x1B;

constexpr char softwareId[] = "CATERIN"; // seven characters, no terminator on the line
constexpr std::uint8_t softwareVersion[2] = {'1', '0'};
// Sent lowest byte first, as Caterina does; avrdude turns it round.
constexpr std::uint8_t signatureReply[3] = {0x87, 0x95, 0x1E};
// The only entry of its device list: AVR910's code for the part, then the list's end.
constexpr std::uint8_t deviceCode = 0x44;

// An Arduino Leonardo's fuses and lock bits as the chip reads them back.
constexpr std::uint8_t lowFuse = 0xFF;
constexpr std::uint8_t highFuse = 0xD8;
constexpr std::uint8_t extendedFuse = 0xCB;
constexpr std::uint8_t lockBits = 0xEF;

} // namespace

CaterinaBootloader::CaterinaBootloader() : m_flash(flashSize, 0xFF), m_eeprom(eepromSize, 0xFF) {}

void CaterinaBootloader::loadFlash(const std::vector<std::uint8_t> &image)
{
    std::copy_n(image.begin(), std::min(image.size(), m_flash.size()), m_flash.begin());
}

void CaterinaBootloader::watchdogReset()
{
    if (m_trace && !m_command.empty())
        std::fprintf(stderr, "caterina: %zu bytes of command '%c' dropped\n", m_command.size(),
                     m_command.front());
    m_command.clear();
}

std::size_t CaterinaBootloader::needed() const
{
    if (m_command.empty())
        return 0;
    std::size_t total = 1;
    switch (m_command.front()) {
    case 'A':
        total = 3;
        break;
    case 'T':
    case 'l':
        total = 2;
        break;
    case 'g':
        total = 4;
        break;
    case 'B':
        // Size (big-endian) and memory type first; then the size tells the rest.
        if (m_command.size() < 4)
            return 4 - m_command.size();
        total = 4 + ((std::size_t(m_command[1]) << 8) | m_command[2]);
        break;
    default:
        break;
    }
    return total - m_command.size();
}

std::vector<std::uint8_t> CaterinaBootloader::feed(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::uint8_t> reply;
    for (std::size_t i = 0; i < size; ++i) {
        m_command.push_back(data[i]);
        if (needed() > 0)
            continue;
        execute(reply);
        m_command.clear();
    }
    return reply;
}

void CaterinaBootloader::execute(std::vector<std::uint8_t> &reply)
{
    const std::uint8_t command = m_command.front();
    if (m_trace)
        std::fprintf(stderr, "caterina: command 0x%02x, %zu bytes\n", command, m_command.size());

    switch (command) {
    case escape:
        break;
    case 'E':
        ++m_exitCount;
        reply.push_back(ok);
        break;
    case 'T': // device select: Caterina knows its part and ignores the code
    case 'P': // enter programming mode
    case 'L': // leave programming mode
    case 'l': // write lock bits: the boot section stays locked
        reply.push_back(ok);
        break;
    case 't':
        reply.push_back(deviceCode);
        reply.push_back(0x00);
        break;
    case 'a':
        reply.push_back('Y');
        break;
    case 'A':
        m_address = (std::uint32_t(m_command[1]) << 9) | (std::uint32_t(m_command[2]) << 1);
        reply.push_back(ok);
        break;
    case 'p':
        reply.push_back('S'); // a serial programmer
        break;
    case 'S':
        reply.insert(reply.end(), std::begin(softwareId), std::end(softwareId) - 1);
        break;
    case 'V':
        reply.insert(reply.end(), std::begin(softwareVersion), std::end(softwareVersion));
        break;
    case 's':
        reply.insert(reply.end(), std::begin(signatureReply), std::end(signatureReply));
        break;
    case 'e':
        std::fill_n(m_flash.begin(), bootStart, 0xFF);
        reply.push_back(ok);
        break;
    case 'r':
        reply.push_back(lockBits);
        break;
    case 'F':
        reply.push_back(lowFuse);
        break;
    case 'N':
        reply.push_back(highFuse);
        break;
    case 'Q':
        reply.push_back(extendedFuse);
        break;
    case 'b':
        reply.push_back('Y');
        reply.push_back(std::uint8_t(pageSize >> 8));
        reply.push_back(std::uint8_t(pageSize & 0xFF));
        break;
    case 'B':
        writeBlock(reply);
        break;
    case 'g':
        readBlock(reply);
        break;
    default:
        reply.push_back(unknown);
        break;
    }
}

void CaterinaBootloader::writeBlock(std::vector<std::uint8_t> &reply)
{
    const std::size_t size = (std::size_t(m_command[1]) << 8) | m_command[2];
    const std::uint8_t memoryType = m_command[3];
    const std::uint8_t *data = m_command.data() + 4;
    if (memoryType == 'F') {
        // One page per block: erased first, filled a word at a time within the page's
        // buffer (an odd last byte never makes a word), then written where it started.
        const std::size_t page = m_address % flashSize / pageSize * pageSize;
        std::vector<std::uint8_t> buffer(pageSize, 0xFF);
        for (std::size_t i = 0; i + 1 < size; i += 2) {
            buffer[m_address % pageSize] = data[i];
            buffer[(m_address + 1) % pageSize] = data[i + 1];
            m_address += 2;
        }
        if (page < bootStart)
            std::copy(buffer.begin(), buffer.end(), m_flash.begin() + std::ptrdiff_t(page));
    } else if (memoryType == 'E') {
        for (std::size_t i = 0; i < size; ++i) {
            m_eeprom[(m_address >> 1) % eepromSize] = data[i];
            m_address += 2;
        }
    } else {
        reply.push_back(unknown);
        return;
    }
    reply.push_back(ok);
}

void CaterinaBootloader::readBlock(std::vector<std::uint8_t> &reply)
{
    std::size_t size = (std::size_t(m_command[1]) << 8) | m_command[2];
    const std::uint8_t memoryType = m_command[3];
    if (memoryType == 'F') {
        bool highByte = false;
        while (size--) {
            reply.push_back(m_flash[(m_address | (highByte ? 1 : 0)) % flashSize]);
            if (highByte)
                m_address += 2;
            highByte = !highByte;
        }
    } else if (memoryType == 'E') {
        while (size--) {
            reply.push_back(m_eeprom[(m_address >> 1) % eepromSize]);
            m_address += 2;
        }
    } else {
        reply.push_back(unknown);
    }
}
