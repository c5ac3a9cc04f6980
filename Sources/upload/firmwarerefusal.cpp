/*
 * Turns the result of checkFirmwareFile into one translated sentence that says why a file is not
 * uploaded, or into a null string when the upload may go ahead. The file is checked once and the
 * result handed down: a problem goes to kindRefusal first and, when that has no words for it, to
 * syntaxRefusal. Only a file without a problem is held against the board's sketch limit, in
 * pastLimit. Nothing is kept between calls.
 */
#include "firmwarerefusal.h"

#include "device.h"
#include "firmwarefile.h"

#include <QDir>
#include <QFileInfo>

namespace {

// The image of the same name beside a file, when there is one: blink.hex beside
// blink.elf, and Blink.ino.hex beside Blink.ino.with_bootloader.hex.
QString imageBeside(const QString &path)
{
    // completeBaseName drops only the last suffix, so Blink.ino.elf gives Blink.ino, and
    // Blink.ino.with_bootloader.hex gives the same once the bootloader part is chopped as well.
    const QFileInfo file(path);
    QString base = file.completeBaseName();
    if (file.suffix().compare(QLatin1String("hex"), Qt::CaseInsensitive) == 0) {
        static const QLatin1String bootloaderPart(".with_bootloader");
        // Any other .hex file would lead back to itself (blink.hex to blink.hex), so it gets no
        // suggestion.
        if (!base.endsWith(bootloaderPart, Qt::CaseInsensitive))
            return {};
        base.chop(bootloaderPart.size());
    }
    const QString name = base + QLatin1String(".hex");
    // Looked up on disk, so that a message names only an image found there; a directory of that
    // name does not count. The bare name is enough, as it lies in the same directory.
    return QFileInfo(file.dir().filePath(name)).isFile() ? name : QString();
}

} // namespace

QString FirmwareRefusal::of(const QString &hexPath, const Device &device)
{
    const FirmwareFileCheck check = checkFirmwareFile(hexPath, device.maximumSize());
    const QString name = QFileInfo(hexPath).fileName();
    if (check.problem != FirmwareFileCheck::Problem::None) {
        const QString kind = kindRefusal(check, name, imageBeside(hexPath));
        // A null string from kindRefusal means the problem is left to syntaxRefusal. Unreadable
        // falls through both, so the result stays null and avrdude gets to report it.
        return kind.isNull() ? syntaxRefusal(check, name) : kind;
    }
    // Still -1 when no byte lies at or past the limit: nothing to refuse.
    if (check.firstPastLimit < 0)
        return {};
    return pastLimit(check, name, imageBeside(hexPath), device);
}

QString FirmwareRefusal::kindRefusal(const FirmwareFileCheck &check, const QString &name,
                                     const QString &beside)
{
    const QString choose = beside.isEmpty() ? tr("choose the .hex file built beside it")
                                            : tr("choose %1 beside it").arg(beside);
    switch (check.problem) {
    case FirmwareFileCheck::Problem::TooLarge:
        return tr("Not uploading %1: it is larger than %L2 MiB, too large for a firmware "
                  "image.")
            .arg(name)
            .arg(FirmwareFileCheck::maximumBytes >> 20);
    case FirmwareFileCheck::Problem::Empty:
        return tr("Not uploading %1: it is empty.").arg(name);
    case FirmwareFileCheck::Problem::Elf:
        return tr("Not uploading %1: it is the compiled program; %2.")
            .arg(name, choose);
    case FirmwareFileCheck::Problem::Binary:
        return tr("Not uploading %1: it is raw binary, not Intel HEX text; %2.")
            .arg(name, choose);
    case FirmwareFileCheck::Problem::Text:
        return tr("Not uploading %1: it is text without a single Intel HEX record; %2.")
            .arg(name, choose);
    default:
        return {};
    }
}

QString FirmwareRefusal::syntaxRefusal(const FirmwareFileCheck &check, const QString &name)
{
    switch (check.problem) {
    case FirmwareFileCheck::Problem::ByteOrderMark:
        return tr("Not uploading %1: it starts with a byte-order mark, which would make avrdude "
                  "skip the first record and still report the upload verified; save it without "
                  "the mark.")
            .arg(name);
    case FirmwareFileCheck::Problem::CrLineEnds:
        return tr("Not uploading %1: its lines end in a carriage return alone, which avrdude "
                  "reads as a single line, writing only the first record; convert the line ends "
                  "to LF.")
            .arg(name);
    case FirmwareFileCheck::Problem::RecordsOnOneLine:
        return tr("Not uploading %1: line %L2 holds more than one record, and avrdude would "
                  "write only the first.")
            .arg(name)
            .arg(check.line);
    case FirmwareFileCheck::Problem::HiddenRecord:
        return tr("Not uploading %1: line %L2 holds a record that does not start the line, "
                  "which avrdude would skip.")
            .arg(name)
            .arg(check.line);
    case FirmwareFileCheck::Problem::NotARecord:
        return tr("Not uploading %1: line %L2 is not an Intel HEX record.")
            .arg(name)
            .arg(check.line);
    case FirmwareFileCheck::Problem::BadChecksum:
        return tr("Not uploading %1: the checksum of line %L2 is wrong; the file is damaged.")
            .arg(name)
            .arg(check.line);
    case FirmwareFileCheck::Problem::NoEndRecord:
        // avrdude only warns of a file cut short, writes what there is and reports it
        // verified; that is all the more likely while a build is still writing the file.
        return tr("Not uploading %1: it ends before its end-of-file record; is it still "
                  "being built?")
            .arg(name);
    default:
        return {}; // a file that cannot be read: avrdude says why
    }
}

QString FirmwareRefusal::pastLimit(const FirmwareFileCheck &check, const QString &name,
                                   const QString &beside, const Device &device)
{
    const QString board = device.name();
    // front() needs a non-empty string, hence the test before it. The first letter decides:
    // "Arduino Uno" takes "an", "Mega" takes "a", and so does an empty name.
    const bool an = !board.isEmpty() && QStringLiteral("AEIOUaeiou").contains(board.front());
    const QString limit = QString::number(device.maximumSize());
    // Data apart from the sketch's, from the limit on: what Arduino's export "with
    // bootloader" adds. avrdude would write it over the bootloader, or fail to verify it
    // where the lock bits keep the boot section.
    if (!check.reachesLimit) {
        // At least four hex digits, padded with zeros: 32256 becomes 0x7E00 and 512 becomes
        // 0x0200. toUpper is applied to the digits alone, which keeps the x small.
        const QString address = QStringLiteral("0x%1").arg(
            QString::number(check.firstPastLimit, 16).toUpper(), 4, QLatin1Char('0'));
        const QString text =
            an ? tr("Not uploading %1: it also holds a bootloader (data at %2, past the %3 "
                    "bytes an %4's sketch may use)")
               : tr("Not uploading %1: it also holds a bootloader (data at %2, past the %3 "
                    "bytes a %4's sketch may use)");
        // One arg() call with all four strings replaces the markers in a single pass, so a "%2"
        // inside a file name is left as it is.
        return text.arg(name, address, limit, board) +
               (beside.isEmpty() ? QString() : tr("; choose %1").arg(beside)) + QLatin1Char('.');
    }
    // Here the byte just below the limit is data too, so the whole counts as one sketch that is
    // too large. end is one past the highest byte: data up to address 33999 gives 34000.
    const QString size = QString::number(check.end);
    return an ? tr("Not uploading %1: it is %2 bytes, more than the %3 bytes an %4's sketch may "
                   "use.")
                    .arg(name, size, limit, board)
              : tr("Not uploading %1: it is %2 bytes, more than the %3 bytes a %4's sketch may "
                   "use.")
                    .arg(name, size, limit, board);
}
