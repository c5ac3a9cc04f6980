#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>

class SerialPortInfo;

// What the window tells of a port beyond its name: the device's identity, one fact a
// line, only those that are known, and, when this user may not open the node, why and
// what to do. The port choice's model makes one when a port is first shown and keeps it
// until the port's device changes; selecting the port makes it anew, since permissions
// change (a udev rule, a chmod) while the port stays listed.
class PortDescription
{
    Q_DECLARE_TR_FUNCTIONS(PortDescription)
public:
    PortDescription(const QString &path, const SerialPortInfo &info);

    // Plain text, a fact each; the device's own words in them are as SerialPortInfo
    // keeps them, so none can add, end or turn around a line.
    QStringList lines() const { return m_lines; }
    // For a tooltip: a line each, as rich text that shows them as they are. Qt takes a
    // tooltip that looks like markup for rich text, and a device may call itself
    // "<img src=\"/dev/zero\">". Empty when nothing is known and nothing is wrong.
    QString toolTip() const;
    // For an accessible description: the lines in one, as plain text.
    QString oneLine() const { return m_lines.join(QLatin1String("; ")); }
    // What the tooltip says first, in one line: product and maker, USB ids and serial.
    QString identity() const { return m_lines.mid(0, m_identityLines).join(QLatin1String(", ")); }
    // The device's USB id as "vvvv:pppp" in lower case, or nothing when it has none.
    QString usbId() const { return m_usbId; }
    // Why this user may not open the port and what to do, or nothing.
    QString accessProblem() const { return m_accessDenied ? m_lines.constLast() : QString(); }

private:
    QStringList m_lines;
    QString m_usbId;
    qsizetype m_identityLines = 0;
    bool m_accessDenied = false;
};
