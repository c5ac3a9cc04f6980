#include "portdescription.h"

#include "devicenodeaccess.h"
#include "serialportinfo.h"

PortDescription::PortDescription(const QString &path, const SerialPortInfo &info)
{
    if (!info.product().isEmpty() && !info.manufacturer().isEmpty())
        m_lines << QStringLiteral("%1 — %2").arg(info.product(), info.manufacturer());
    else if (!info.product().isEmpty() || !info.manufacturer().isEmpty())
        m_lines << info.product() + info.manufacturer();

    const bool hasIds = !info.vendorId().isEmpty() && !info.productId().isEmpty();
    if (hasIds)
        m_usbId = info.vendorId() + QLatin1Char(':') + info.productId();
    if (hasIds && !info.serialNumber().isEmpty())
        m_lines << tr("USB %1:%2, serial %3")
                       .arg(info.vendorId(), info.productId(), info.serialNumber());
    else if (hasIds)
        m_lines << tr("USB %1:%2").arg(info.vendorId(), info.productId());
    else if (!info.serialNumber().isEmpty())
        m_lines << tr("Serial number %1").arg(info.serialNumber());
    m_identityLines = m_lines.size();

    if (!info.driver().isEmpty())
        m_lines << tr("Driver %1").arg(info.driver());
    if (!info.stableLink().isEmpty())
        m_lines << info.stableLink();

    const DeviceNodeAccess access = DeviceNodeAccess::check(path);
    if (access.verdict() != DeviceNodeAccess::Verdict::Denied)
        return;
    m_accessDenied = true;
    if (access.groupMayReadWrite())
        m_lines << tr("You may not open %1: add yourself to the group \"%2\" and log in again.")
                       .arg(path, access.group());
    else
        m_lines
            << tr("You may not open %1: ask your administrator for read and write access to it.")
                   .arg(path);
}

QString PortDescription::toolTip() const
{
    if (m_lines.isEmpty())
        return {};
    // "pre": neither wrapped nor run together, as a plain tooltip would show them.
    return QStringLiteral("<p style=\"white-space:pre\">%1</p>")
        .arg(m_lines.join(QLatin1Char('\n')).toHtmlEscaped());
}
