/*
 * Presents the manager's available ports as a flat list of rows, with the texts about each device
 * made only on demand. A change of the manager's list goes through followList(), which turns it
 * into row removals and insertions; a change of a port's info drops the description kept for its
 * row. Readers of a listed port's description go through descriptionOf(), so the tooltip, the
 * access problem and description() share one copy.
 */
#include "portlistmodel.h"

#include "serialport.h"
#include "serialportmanager.h"

PortListModel::PortListModel(const SerialPortManager *ports, QObject *parent)
    : QAbstractListModel(parent), m_ports(ports)
{
    for (SerialPort *port : ports->availablePorts())
        m_rows.append(Row{port, {}});
    connect(ports, &SerialPortManager::availablePortsChanged, this, &PortListModel::followList);
    connect(ports, &SerialPortManager::portInfoChanged, this, &PortListModel::forgetDescriptions);
}

int PortListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant PortListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row &row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return row.port->name();
    case Qt::ToolTipRole: {
        const QString toolTip = descriptionOf(row).toolTip();
        // An empty text becomes an invalid QVariant, which tells the view that there is no
        // tooltip.
        return toolTip.isEmpty() ? QVariant() : QVariant(toolTip);
    }
    case AccessProblemRole:
        return descriptionOf(row).accessProblem();
    default:
        return {};
    }
}

SerialPort *PortListModel::portAt(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows.at(row).port : nullptr;
}

int PortListModel::rowOf(const SerialPort *port) const
{
    if (!port)
        return -1;
    for (qsizetype row = 0; row < m_rows.size(); ++row)
        if (m_rows.at(row).port == port)
            return int(row);
    return -1;
}

PortDescription PortListModel::description(const SerialPort *port) const
{
    const int row = rowOf(port);
    if (row >= 0)
        return descriptionOf(m_rows.at(row));
    // An unlisted port has no row to keep a description in, so each call builds one from its
    // current info.
    return port ? PortDescription(port->path(), m_ports->portInfo(port))
                : PortDescription(QString(), SerialPortInfo());
}

void PortListModel::renew(const SerialPort *port)
{
    // Only drops the kept copy, so the next reader asks the system again; unlike
    // forgetDescriptions() it emits no dataChanged.
    if (const int row = rowOf(port); row >= 0)
        m_rows[row].description.reset();
}

const PortDescription &PortListModel::descriptionOf(const Row &row) const
{
    // The reference returned stays good only until the description is reset or the rows change.
    if (!row.description)
        row.description.emplace(row.port->path(), m_ports->portInfo(row.port));
    return *row.description;
}

void PortListModel::followList()
{
    // The list appends arrivals and drops departures, keeping its order otherwise: one
    // walk over both finds the runs of rows that went and the rows that came at the end.
    const QList<SerialPort *> listed = m_ports->availablePorts();
    qsizetype next = 0; // in listed
    int row = 0;
    while (row < m_rows.size()) {
        if (next < listed.size() && m_rows.at(row).port == listed.at(next)) {
            ++row;
            ++next;
            continue;
        }
        // With rows A B C D and a list A D E, the walk stops at row 1 and last reaches 2, as D is
        // next in the list. Rows 1 to 2 go in one removal, D then matches at row 1, and E is
        // inserted as row 2.
        int last = row;
        while (last + 1 < m_rows.size() &&
               (next >= listed.size() || m_rows.at(last + 1).port != listed.at(next)))
            ++last;
        beginRemoveRows(QModelIndex(), row, last);
        m_rows.remove(row, last - row + 1);
        endRemoveRows();
    }
    if (next < listed.size()) {
        const int first = int(m_rows.size());
        beginInsertRows(QModelIndex(), first, first + int(listed.size() - next) - 1);
        for (; next < listed.size(); ++next)
            m_rows.append(Row{listed.at(next), {}});
        endInsertRows();
    }
}

void PortListModel::forgetDescriptions(const QList<SerialPort *> &ports)
{
    for (const SerialPort *port : ports) {
        const int row = rowOf(port);
        if (row < 0)
            continue;
        // Reset before the signal, since a view may ask again from within it. The name does not
        // come from the description, so its role is not announced.
        m_rows[row].description.reset();
        const QModelIndex changed = index(row);
        emit dataChanged(changed, changed, {Qt::ToolTipRole, AccessProblemRole});
    }
}
