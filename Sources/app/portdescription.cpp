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

namespace {

// A device may name itself with one word of 256 characters; a tooltip wraps only between
// words, so such a word would run past the screen's edge. A zero-width space every so
// many characters lets it wrap there too, unseen.
QString breakableWords(const QString &line)
{
    constexpr int longestUnbroken = 32;
    QString out;
    out.reserve(line.size() + line.size() / longestUnbroken);
    int run = 0;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        out += c;
        run = c.isSpace() ? 0 : run + 1;
        // Never between the halves of a surrogate pair.
        if (run >= longestUnbroken && !c.isHighSurrogate() && i + 1 < line.size()) {
            out += QChar(0x200B);
            run = 0;
        }
    }
    return out;
}

} // namespace

QString PortDescription::toolTip() const
{
    if (m_lines.isEmpty())
        return {};
    // "pre-wrap": not run together, as a plain tooltip would show them, but wrapped at a
    // readable width (Qt makes a rich-text tooltip at most some 80 characters wide).
    QStringList lines;
    lines.reserve(m_lines.size());
    for (const QString &line : m_lines)
        lines << breakableWords(line).toHtmlEscaped();
    return QStringLiteral("<p style=\"white-space:pre-wrap\">%1</p>")
        .arg(lines.join(QLatin1Char('\n')));
}
