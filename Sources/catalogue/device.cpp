#include "device.h"

#include <QJsonValue>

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
        if (std::isfinite(number) && std::trunc(number) == number
            && std::fabs(number) < 9007199254740992.0) // exactly representable
            return QString::number(static_cast<qint64>(number));
    }
    return {};
}

} // namespace

Device::Device(const QJsonObject &entry)
    : m_name(fieldText(entry.value(QLatin1String("name")))),
      m_chip(fieldText(entry.value(QLatin1String("chip")))),
      m_device_type(fieldText(entry.value(QLatin1String("device")))),
      m_baud(fieldText(entry.value(QLatin1String("baud")))),
      m_programmer(fieldText(entry.value(QLatin1String("programmer"))))
{
}
