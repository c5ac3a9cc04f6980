/*
 * Answers questions about one catalogue entry by looking members up in the stored JSON object at
 * each call, with nothing parsed ahead or cached. The text getters share one conversion, which the
 * size check reuses as its test for whole numbers. Absent or unsuitable members give null, empty,
 * zero or None instead of an error.
 */
#include "device.h"

#include <QJsonArray>
#include <QJsonValue>

#include <algorithm>

#include <cmath>
#include <limits>

namespace {

// Strings as they are; whole numbers as their digits; anything else counts as absent.
QString fieldText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble()) {
        const double number = value.toDouble();
        // 57600 becomes "57600", while 57600.5 falls through to the null string. The bound also
        // keeps the cast below within qint64's range; outside it the conversion would be
        // undefined.
        if (std::isfinite(number) && std::trunc(number) == number &&
            std::fabs(number) < 9007199254740992.0) // exactly representable
            return QString::number(static_cast<qint64>(number));
    }
    return {};
}

} // namespace

Device::Device(const QJsonObject &entry) : m_entry(entry) {}

QString Device::name() const
{
    return fieldText(m_entry.value(QLatin1String("name")));
}

QString Device::chip() const
{
    return fieldText(m_entry.value(QLatin1String("chip")));
}

QString Device::device_type() const
{
    return fieldText(m_entry.value(QLatin1String("device")));
}

QString Device::baud() const
{
    return fieldText(m_entry.value(QLatin1String("baud")));
}

QString Device::programmer() const
{
    return fieldText(m_entry.value(QLatin1String("programmer")));
}

Device::Reset Device::reset() const
{
    // The match is exact, letter case included; a missing member is an undefined value, which
    // equals no string.
    return m_entry.value(QLatin1String("reset")) == QJsonValue(touch1200Value) ? Reset::Touch1200
                                                                               : Reset::None;
}

QStringList Device::usb() const
{
    QStringList ids;
    // A missing member, or one that is not an array, gives an empty array here, so the loop adds
    // nothing.
    const QJsonArray list = m_entry.value(QLatin1String("usb")).toArray();
    ids.reserve(list.size());
    for (const QJsonValue &id : list)
        ids << id.toString().toLower();
    return ids;
}

bool Device::fitsUsb(const QString &vendorId, const QString &productId) const
{
    if (vendorId.isEmpty() || productId.isEmpty())
        return false;
    const QString wanted = vendorId + QLatin1Char(':') + productId;
    const QJsonArray list = m_entry.value(QLatin1String("usb")).toArray();
    return std::any_of(list.begin(), list.end(), [&wanted](const QJsonValue &id) {
        return id.toString().compare(wanted, Qt::CaseInsensitive) == 0;
    });
}

qint64 Device::maximumSize() const
{
    const QJsonValue value = m_entry.value(QLatin1String("maximum_size"));
    // 32256 is returned as it is; "32256", 32256.5 and 0 all give 0.
    return isMaximumSize(value) ? static_cast<qint64>(value.toDouble()) : 0;
}

bool Device::isMaximumSize(const QJsonValue &value)
{
    // A string or a fraction is a mistake, not a size: guessing what was meant could let a
    // bootloader through.
    return value.isDouble() && !fieldText(value).isEmpty() && value.toDouble() >= 1;
}

bool operator==(const Device &a, const Device &b)
{
    return a.name() == b.name() && a.chip() == b.chip() && a.device_type() == b.device_type() &&
           a.baud() == b.baud() && a.programmer() == b.programmer() && a.reset() == b.reset() &&
           a.maximumSize() == b.maximumSize();
}
