#include "firmwarefile.h"

#include "uniquefd.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

enum class Record { Data, End, Malformed, BadChecksum };

Record readRecord(QByteArrayView line)
{
    // Count, two address bytes, type and checksum: five bytes at the least.
    if (line.size() < 11 || line.front() != ':' || (line.size() - 1) % 2 != 0)
        return Record::Malformed;
    const qsizetype bytes = (line.size() - 1) / 2;
    unsigned sum = 0;
    int count = 0;
    int type = 0;
    for (qsizetype i = 0; i < bytes; ++i) {
        const int high = hexDigit(line[1 + 2 * i]);
        const int low = hexDigit(line[2 + 2 * i]);
        if (high < 0 || low < 0)
            return Record::Malformed;
        const int byte = high * 16 + low;
        if (i == 0)
            count = byte;
        else if (i == 3)
            type = byte;
        sum += unsigned(byte);
    }
    if (count != bytes - 5)
        return Record::Malformed;
    if ((sum & 0xff) != 0)
        return Record::BadChecksum;
    return type == 1 ? Record::End : Record::Data;
}

} // namespace

FirmwareFileCheck checkIntelHex(QByteArrayView bytes)
{
    FirmwareFileCheck check;
    qsizetype start = 0;
    while (start < bytes.size()) {
        ++check.line;
        const qsizetype newline = bytes.indexOf('\n', start);
        const bool terminated = newline >= 0;
        QByteArrayView line = bytes.sliced(start, (terminated ? newline : bytes.size()) - start);
        start = terminated ? newline + 1 : bytes.size();
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue; // a blank line, as some tools leave one at the end
        const Record record = readRecord(line);
        if (record == Record::End)
            return {};
        // The last line, cut off before its line break: the file is still being written.
        if (!terminated && record != Record::Data)
            break;
        if (record == Record::Malformed) {
            check.problem = FirmwareFileCheck::Problem::NotARecord;
            return check;
        }
        if (record == Record::BadChecksum) {
            check.problem = FirmwareFileCheck::Problem::BadChecksum;
            return check;
        }
    }
    return {FirmwareFileCheck::Problem::NoEndRecord, 0};
}

FirmwareFileCheck checkFirmwareFile(const QString &path)
{
    const auto problem = [](FirmwareFileCheck::Problem problem) {
        return FirmwareFileCheck{problem, 0};
    };
    // Non-blocking, so that a FIFO put in the file's place after it was looked at is not
    // waited on; and it is looked at again once open.
    const UniqueFd file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat info = {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return problem(FirmwareFileCheck::Problem::Unreadable);
    QByteArray bytes;
    bytes.resize(qsizetype(
        qMin<qint64>(qMax<qint64>(info.st_size, 0), FirmwareFileCheck::maximumBytes) + 1));
    qsizetype got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + got, size_t(bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return problem(FirmwareFileCheck::Problem::Unreadable);
        if (n == 0)
            break;
        got += n;
        // Grown since it was looked at: read on, but never past the bound.
        if (got == bytes.size() && got <= FirmwareFileCheck::maximumBytes)
            bytes.resize(qMin<qsizetype>(got * 2, FirmwareFileCheck::maximumBytes + 1));
    }
    if (got > FirmwareFileCheck::maximumBytes)
        return problem(FirmwareFileCheck::Problem::TooLarge);
    bytes.truncate(got);
    return checkIntelHex(bytes);
}
