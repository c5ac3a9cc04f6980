#pragma once

#include <QByteArrayView>
#include <QString>

// Whether a firmware file is a whole Intel HEX image that avrdude writes as it is. avrdude
// reads it line by line (a line ends at LF): a line that does not start with ":" is
// skipped, what follows a record's checksum on its line is never read, and it stops at
// the end-of-file record. So blanks and CRs at line ends, blank lines, notes and anything
// after the end record are harmless; a record that a line does not start with (behind a
// byte-order mark or a blank), or that shares a line with another (CR-only line ends),
// is skipped without a word, and avrdude would report the rest verified. A file that a
// build is still writing ends before the end record, of which avrdude only warns. What
// the records hold (types, whether the chip takes them) is avrdude's to judge, save where
// the data lies: that is compared with how much flash a sketch may use.
struct FirmwareFileCheck
{
    enum class Problem {
        None,             // a whole image
        Unreadable,       // cannot be opened or read: avrdude tells why
        TooLarge,         // more than maximumBytes, far more than any image
        Empty,            // no bytes, or only blanks
        Elf,              // an ELF file: the compiled program, not its image
        Binary,           // bytes that no text holds: a raw image or another binary file
        Text,             // text without a single record
        ByteOrderMark,    // a byte-order mark in front of the first record
        CrLineEnds,       // records on one line, apart only by CRs: CR-only line ends
        RecordsOnOneLine, // line `line` holds a second record
        HiddenRecord,     // line `line` holds a record that does not start it
        NotARecord,       // line `line` starts with ":" but is not a record
        BadChecksum,      // line `line` is a record whose checksum does not add up
        NoEndRecord,      // it ends (maybe inside a record) before its end-of-file record
    };

    // Read no further: the largest flash avrdude writes (a few hundred KiB) takes less
    // than three times its size in Intel HEX.
    static constexpr qint64 maximumBytes = 16 * 1024 * 1024;

    Problem problem = Problem::None;
    qint64 line = 0; // counted from 1
    // Where the data lies, as avrdude places it (extended address records included).
    qint64 end = 0;             // one past the highest byte
    qint64 firstPastLimit = -1; // the lowest byte at or past the limit asked about
    bool reachesLimit = false;  // whether the byte just below that limit is data
};

// limit: a byte address to look for data at or past; 0 for none.
FirmwareFileCheck checkIntelHex(QByteArrayView bytes, qint64 limit = 0);
// Reads at most maximumBytes and one more; never waits on a FIFO or a device.
FirmwareFileCheck checkFirmwareFile(const QString &path, qint64 limit = 0);
