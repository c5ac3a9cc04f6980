#include "firmwarefile.h"

#include "uniquefd.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Problem = FirmwareFileCheck::Problem;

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

// The byte that two hex digits at i spell, or -1.
int hexByte(QByteArrayView text, qsizetype i)
{
    if (i + 1 >= text.size())
        return -1;
    const int high = hexDigit(text[i]);
    const int low = hexDigit(text[i + 1]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

struct Record
{
    enum class Kind { Good, Malformed, BadChecksum } kind = Kind::Malformed;
    qsizetype length = 0; // in characters, the colon included
    int count = 0;
    int address = 0;
    int type = 0;
    int value = 0; // the first two data bytes, big-endian, as address records hold them
};

// The record that a line starts with; what follows it on the line is not read.
Record readRecord(QByteArrayView line)
{
    Record record;
    if (line.size() < 11 || line.front() != ':' || (record.count = hexByte(line, 1)) < 0)
        return record;
    // Count, two address bytes, type, the data and the checksum.
    record.length = 1 + 2 * (record.count + 5);
    if (line.size() < record.length)
        return record;
    unsigned sum = 0;
    for (int i = 0; i < record.count + 5; ++i) {
        const int byte = hexByte(line, 1 + 2 * i);
        if (byte < 0)
            return record;
        sum += unsigned(byte);
        if (i == 1 || i == 2)
            record.address = record.address << 8 | byte;
        else if (i == 3)
            record.type = byte;
        else if (i == 4 || i == 5)
            record.value = record.value << 8 | byte;
    }
    record.kind = (sum & 0xff) == 0 ? Record::Kind::Good : Record::Kind::BadChecksum;
    return record;
}

// Whether the text at i starts with the ten digits of the shortest record.
bool startsWithRecordDigits(QByteArrayView text, qsizetype i)
{
    if (text.size() - i < 10)
        return false;
    for (qsizetype end = i + 10; i < end; ++i)
        if (hexDigit(text[i]) < 0)
            return false;
    return true;
}

// Whether the text holds what starts a record: a colon and those ten digits.
bool holdsRecordStart(QByteArrayView text)
{
    for (qsizetype colon = text.indexOf(':'); colon >= 0; colon = text.indexOf(':', colon + 1))
        if (startsWithRecordDigits(text, colon + 1))
            return true;
    return false;
}

// Bytes that no text holds: controls other than the blanks and line ends.
bool holdsBinary(QByteArrayView bytes)
{
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\v' && byte != '\f' &&
             byte != '\r') ||
            byte == 0x7f)
            return true;
    }
    return false;
}

// The lines in the order avrdude reads them, with where each data record puts its bytes.
struct RecordWalk
{
    enum class Step { Next, End, Refuse };

    FirmwareFileCheck check;
    qint64 limit = 0;
    qint64 base = 0;
    bool sawRecord = false;     // a good record
    bool sawRecordLine = false; // a line that starts as a record does, colon or not

    Step refuse(Problem problem)
    {
        check.problem = problem;
        return Step::Refuse;
    }

    void place(qint64 address, int count)
    {
        check.end = qMax(check.end, address + count);
        if (limit <= 0)
            return;
        if (address + count > limit) {
            const qint64 first = qMax(address, limit);
            check.firstPastLimit =
                check.firstPastLimit < 0 ? first : qMin(check.firstPastLimit, first);
        }
        if (address < limit && address + count >= limit)
            check.reachesLimit = true;
    }

    // A line that does not start with ":", which avrdude skips: harmless unless a record
    // hides in it, or it is one that lost its colon.
    Step skipped(QByteArrayView line)
    {
        if (line.startsWith("\xef\xbb\xbf:"))
            return refuse(Problem::ByteOrderMark);
        if (holdsRecordStart(line))
            return refuse(Problem::HiddenRecord);
        if (!startsWithRecordDigits(line, 0))
            return Step::Next;
        sawRecordLine = true;
        return refuse(Problem::NotARecord);
    }

    Step take(QByteArrayView line, bool terminated)
    {
        while (!line.isEmpty() && isBlank(line.back()))
            line.chop(1);
        if (line.isEmpty())
            return Step::Next;
        if (line.front() != ':')
            return skipped(line);
        sawRecordLine = true;
        const Record record = readRecord(line);
        // The last line, cut off before its line break: the file is still being written.
        if (!terminated && record.kind != Record::Kind::Good)
            return refuse(Problem::NoEndRecord);
        if (record.kind == Record::Kind::Malformed)
            return refuse(Problem::NotARecord);
        if (record.kind == Record::Kind::BadChecksum)
            return refuse(Problem::BadChecksum);
        sawRecord = true;
        if (record.type == 1)
            return Step::End;
        // What follows the checksum is not read: a note is harmless, another record lost.
        const QByteArrayView rest = line.sliced(record.length);
        if (holdsRecordStart(rest) || startsWithRecordDigits(rest.trimmed(), 0))
            return refuse(rest.contains('\r') ? Problem::CrLineEnds : Problem::RecordsOnOneLine);
        if (record.type == 0)
            place(base + record.address, record.count);
        else if (record.type == 2)
            base = qint64(record.value) << 4;
        else if (record.type == 4)
            base = qint64(record.value) << 16;
        return Step::Next;
    }

    void run(QByteArrayView bytes)
    {
        qsizetype start = 0;
        while (start < bytes.size()) {
            ++check.line;
            const qsizetype newline = bytes.indexOf('\n', start);
            const bool terminated = newline >= 0;
            const QByteArrayView line =
                bytes.sliced(start, (terminated ? newline : bytes.size()) - start);
            start = terminated ? newline + 1 : bytes.size();
            switch (take(line, terminated)) {
            case Step::Next:
                continue;
            case Step::End:
                check.line = 0;
                return;
            case Step::Refuse:
                if (check.problem == Problem::NoEndRecord)
                    check.line = 0;
                return;
            }
        }
        check.problem = Problem::NoEndRecord;
        check.line = 0;
    }
};

// What a file without a single line that starts as a record does is.
Problem kindOf(QByteArrayView bytes)
{
    for (const char c : bytes)
        if (!isBlank(c) && c != '\n' && c != '\v' && c != '\f')
            return Problem::Text;
    return Problem::Empty;
}

} // namespace

FirmwareFileCheck checkIntelHex(QByteArrayView bytes, qint64 limit)
{
    if (bytes.startsWith("\x7f"
                         "ELF"))
        return {Problem::Elf};
    RecordWalk walk;
    walk.limit = limit;
    walk.run(bytes);
    FirmwareFileCheck check = walk.check;
    const bool syntax = check.problem == Problem::NotARecord ||
                        check.problem == Problem::BadChecksum ||
                        check.problem == Problem::NoEndRecord;
    // A binary file may hold a line that starts with ":" by chance.
    if (syntax && !walk.sawRecord && holdsBinary(bytes))
        return {Problem::Binary};
    if (syntax && !walk.sawRecordLine)
        return {kindOf(bytes)};
    return check;
}

FirmwareFileCheck checkFirmwareFile(const QString &path, qint64 limit)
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
    return checkIntelHex(bytes, limit);
}
