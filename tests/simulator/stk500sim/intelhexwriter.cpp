/*
 * Encodes a byte array as Intel HEX text, saves such text to disk and makes random test data.
 * toHex cuts the input into chunks and record frames each one; writeFile stores the result.
 */
#include "intelhexwriter.h"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>

namespace {

// The length field is one byte, so payload must stay under 256 bytes.
QByteArray record(quint8 type, quint16 address, const QByteArray &payload)
{
    QByteArray bytes;
    bytes.append(char(payload.size()));
    bytes.append(char(address >> 8));
    bytes.append(char(address & 0xFF));
    bytes.append(char(type));
    bytes.append(payload);
    quint8 sum = 0;
    for (char byte : bytes)
        sum += quint8(byte);
    // Makes the record's bytes sum to 0 modulo 256: 00 00 00 01 gets FF.
    bytes.append(char(quint8(-sum)));
    return ':' + bytes.toHex().toUpper() + '\n';
}

} // namespace

QByteArray IntelHexWriter::toHex(const QByteArray &data, quint32 startAddress)
{
    QByteArray text;
    // Readers assume zero upper bits, so data below 64 KiB needs no type 04 record.
    quint32 upper = 0;
    qsizetype offset = 0;
    while (offset < data.size()) {
        const quint32 address = startAddress + quint32(offset);
        if ((address >> 16) != upper) {
            upper = address >> 16;
            const char high[2] = {char(upper >> 8), char(upper & 0xFF)};
            text += record(0x04, 0, QByteArray(high, 2));
        }
        // A record must not run across a 64 KiB boundary.
        const qsizetype room = qsizetype(0x10000 - (address & 0xFFFF));
        // 32 bytes from 0xFFF8 give records of 8, 16 and 8 bytes.
        const qsizetype length = std::min<qsizetype>({16, data.size() - offset, room});
        text += record(0x00, quint16(address & 0xFFFF), data.mid(offset, length));
        offset += length;
    }
    return text + record(0x01, 0, {});
}

bool IntelHexWriter::writeFile(const QString &path, const QByteArray &data, quint32 startAddress)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray text = toHex(data, startAddress);
    // Writes are buffered, so a disk error may only show at flush.
    return file.write(text) == text.size() && file.flush();
}

QByteArray IntelHexWriter::randomFirmware(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (char &byte : data)
        byte = char(QRandomGenerator::global()->bounded(256));
    return data;
}
