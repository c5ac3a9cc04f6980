#include "catalogue.h"

#include "systemlog.h"
#include "uniquefd.h"
#include "visibletext.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An installed catalogue is a link to the configuration file, which is what users edit
// and what the lines about it name.
QString fileUsersEdit(const QString &path)
{
    const QFileInfo info(path);
    return info.isSymLink() ? visibleText(info.symLinkTarget()) : path;
}

std::vector<Device> refuse(const QString &path, const QString &fault)
{
    systemLog(QStringLiteral("Device catalogue %1: %2; no device profiles are available")
                  .arg(path, fault));
    return {};
}

QString cannotBeRead(int error)
{
    return QStringLiteral("cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(error)));
}

constexpr QLatin1String notRegular("is not a regular file");
constexpr QLatin1String tooLarge("is larger than 1 MiB");

// The whole file, or a fault. The path is looked at first only so that a device node
// is never opened (opening a serial line can reset the board on it); the descriptor's
// own fstat is what decides, since the path may be replaced between the two.
std::optional<QByteArray> readCatalogueFile(const QString &path, QString *fault)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info
    {
    };
    if (::stat(name.constData(), &info) == 0 && !S_ISREG(info.st_mode)) {
        *fault = notRegular;
        return std::nullopt;
    }
    // Non-blocking, so that a FIFO swapped in after the look above opens at once.
    const UniqueFd fd(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        *fault = errno == ENXIO ? notRegular : cannotBeRead(errno); // a socket
        return std::nullopt;
    }
    if (::fstat(fd.get(), &info) != 0) {
        *fault = cannotBeRead(errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        *fault = notRegular;
        return std::nullopt;
    }
    if (info.st_size > catalogueSizeCap) {
        *fault = tooLarge;
        return std::nullopt;
    }

    // Read to the end, not to st_size: one byte past the cap tells a file that grew while
    // it was read, and files that report no size (such as those in /proc) still count.
    const qsizetype cap = catalogueSizeCap;
    QByteArray bytes(qMin(qsizetype(info.st_size), cap) + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled <= cap) {
        if (filled == bytes.size())
            bytes.resize(qMin(2 * bytes.size(), cap + 1));
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, size_t(bytes.size() - filled));
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            *fault = cannotBeRead(errno);
            return std::nullopt;
        }
        filled += got;
    }
    if (filled > cap) {
        *fault = tooLarge;
        return std::nullopt;
    }
    bytes.truncate(filled);
    return bytes;
}

bool isControlCharacter(QChar c)
{
    return c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f);
}

// The first member that the profile reads whose value holds a control character, or
// none. A NUL would cut avrdude's argument short, so that it names another part or
// programmer than the profile does; a newline or an escape would break the line that
// shows the name.
QLatin1String memberWithControlCharacter(const QJsonObject &entry)
{
    static const QLatin1String members[] = {QLatin1String("name"), QLatin1String("chip"),
                                            QLatin1String("device"), QLatin1String("baud"),
                                            QLatin1String("programmer")};
    for (const QLatin1String member : members) {
        const QJsonValue value = entry.value(member);
        if (!value.isString())
            continue; // a number is its digits, anything else counts as absent
        const QString text = value.toString();
        if (std::any_of(text.cbegin(), text.cend(), isControlCharacter))
            return member;
    }
    return {};
}

// Why the entry gives no profile, or nothing.
QString faultOf(const QJsonObject &entry)
{
    if (const QLatin1String member = memberWithControlCharacter(entry); !member.isEmpty())
        return QStringLiteral("has a control character in \"%1\"").arg(member);
    // A board reset the wrong way is not reset at all: avrdude would wait on its sketch's
    // port for nearly a minute and tell of a programmer that does not answer.
    const QJsonValue reset = entry.value(QLatin1String("reset"));
    if (!reset.isUndefined() && reset != QJsonValue(Device::touch1200Value))
        return QStringLiteral("has an unknown \"reset\" value %1")
            .arg(reset.isString() ? QStringLiteral("\"%1\"").arg(visibleText(reset.toString()))
                                  : QStringLiteral("that is not text"));
    // Too small a limit refuses every image, a wrong one lets a bootloader through.
    const QJsonValue maximumSize = entry.value(QLatin1String("maximum_size"));
    if (!maximumSize.isUndefined() && !Device::isMaximumSize(maximumSize))
        return QStringLiteral("has a \"maximum_size\" that is not a whole number of bytes "
                              "of at least 1");
    return {};
}

// "vvvv:pppp": four hex digits each, as udev and lsusb spell a USB id.
bool isUsbId(const QJsonValue &value)
{
    if (!value.isString())
        return false;
    const QString id = value.toString();
    if (id.size() != 9 || id.at(4) != QLatin1Char(':'))
        return false;
    for (qsizetype i = 0; i < id.size(); ++i) {
        if (i == 4)
            continue;
        const char16_t c = id.at(i).unicode();
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')))
            return false;
    }
    return true;
}

// The "usb" member's first fault, or none. The member is optional; where it is given,
// a list the hint under the profile choice would misread is refused whole, so that no
// board is said to fit a profile that was not meant for it.
QString usbMemberFault(const QJsonObject &entry)
{
    const auto member = entry.constFind(QLatin1String("usb"));
    if (member == entry.constEnd())
        return {};
    if (!member->isArray())
        return QStringLiteral("is not a list of USB ids");
    const QJsonArray ids = member->toArray();
    for (qsizetype i = 0; i < ids.size(); ++i)
        if (!isUsbId(ids.at(i)))
            return QStringLiteral("has item %1, which is not a USB id of the form vvvv:pppp")
                .arg(i + 1);
    return {};
}

// The "devices" array, not empty; none, with why, otherwise.
std::optional<QJsonArray> catalogueEntries(const QByteArray &bytes, QString *fault)
{
    // The JSON reader checks the UTF-8 of every string itself; the bytes are decoded once
    // more only when they fail, to tell broken text from broken syntax.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8.decode(bytes);
        if (utf8.hasError() || parseError.error == QJsonParseError::IllegalUTF8String)
            *fault = QStringLiteral("is not valid UTF-8 text");
        else
            *fault = QStringLiteral("is not valid JSON (%1 at offset %2)")
                         .arg(parseError.errorString())
                         .arg(parseError.offset);
        return std::nullopt;
    }
    const QJsonValue list = document.object().value(QLatin1String("devices"));
    if (!document.isObject() || !list.isArray()) {
        *fault = QStringLiteral("has no \"devices\" array at its top level");
        return std::nullopt;
    }
    if (list.toArray().isEmpty()) {
        *fault = QStringLiteral("lists no devices");
        return std::nullopt;
    }
    return list.toArray();
}

} // namespace

std::vector<Device> loadCatalogue(const QString &path, QString *whyNone)
{
    const QString named = fileUsersEdit(path);
    QString fault;
    const auto refuse = [&](const QString &why) {
        if (whyNone)
            *whyNone = why;
        return ::refuse(named, why);
    };
    const std::optional<QByteArray> bytes = readCatalogueFile(path, &fault);
    if (!bytes)
        return refuse(fault);
    const std::optional<QJsonArray> entries = catalogueEntries(*bytes, &fault);
    if (!entries)
        return refuse(fault);

    std::vector<Device> devices;
    devices.reserve(entries->size());
    for (qsizetype i = 0; i < entries->size(); ++i) {
        const QJsonObject entry = entries->at(i).toObject(); // a non-object gives a profile too
        if (const QString fault = faultOf(entry); !fault.isEmpty()) {
            const QString name = visibleText(Device(entry).name());
            systemLog(QStringLiteral("Device catalogue %1: entry %2%3 %4; that profile is left out")
                          .arg(named)
                          .arg(i + 1)
                          .arg(name.isEmpty() ? QString() : QStringLiteral(" (\"%1\")").arg(name),
                               fault));
            continue;
        }
        if (const QString fault = usbMemberFault(entry); !fault.isEmpty()) {
            const QString name = visibleText(Device(entry).name());
            systemLog(QStringLiteral("Device catalogue %1: entry %2%3: \"usb\" %4; that profile "
                                     "is left out")
                          .arg(named)
                          .arg(i + 1)
                          .arg(name.isEmpty() ? QString() : QStringLiteral(" (\"%1\")").arg(name),
                               fault));
            continue;
        }
        devices.emplace_back(entry);
    }
    if (devices.empty() && whyNone)
        *whyNone = QStringLiteral("has no entry without a control character");
    return devices;
}
