#pragma once

#include <QByteArrayView>
#include <QString>

// Whether a firmware file is a whole Intel HEX image, as far as its own syntax tells:
// every line a record (":" and hex digits: count, address, type, data, checksum) with
// the length its count says and a checksum that adds up, up to the end-of-file record.
// A file that a build is still writing ends before that record, and avrdude, which only
// warns of it, would write the part it has and report it verified. What the records hold
// (addresses, types, whether the chip takes them) is avrdude's to judge.
struct FirmwareFileCheck
{
    enum class Problem {
        None,        // a whole image
        Unreadable,  // cannot be opened or read: avrdude tells why
        TooLarge,    // more than maximumBytes, far more than any image
        NotARecord,  // line `line` is not a record
        BadChecksum, // line `line` is a record whose checksum does not add up
        NoEndRecord, // it ends (maybe inside a record) before its end-of-file record
    };

    // Read no further: the largest flash avrdude writes (a few hundred KiB) takes less
    // than three times its size in Intel HEX.
    static constexpr qint64 maximumBytes = 16 * 1024 * 1024;

    Problem problem = Problem::None;
    qint64 line = 0; // counted from 1
};

FirmwareFileCheck checkIntelHex(QByteArrayView bytes);
// Reads at most maximumBytes and one more; never waits on a FIFO or a device.
FirmwareFileCheck checkFirmwareFile(const QString &path);
