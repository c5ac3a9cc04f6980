#pragma once

#include <QByteArray>
#include <QString>

// Writes bytes as an Intel HEX file: 16-byte data records, an extended linear address
// record wherever the upper 16 address bits change, and the end-of-file record.
class IntelHexWriter
{
public:
    static QByteArray toHex(const QByteArray &data, quint32 startAddress = 0);
    static bool writeFile(const QString &path, const QByteArray &data, quint32 startAddress = 0);
    // Firmware to write: random, so that a page written in the wrong place shows.
    static QByteArray randomFirmware(int size);
};
