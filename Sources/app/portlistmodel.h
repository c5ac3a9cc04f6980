#pragma once

#include "portdescription.h"

#include <QAbstractListModel>
#include <QList>

#include <optional>

class SerialPort;
class SerialPortManager;

// The port choice's rows, a row per port in the list's order. An arrival inserts rows and
// a departure removes them, so the cost per event does not grow with the ports present.
// A row's description costs system calls (the node's permissions, its group's name): it
// is made when first asked for and kept until the port's device changes or the port
// leaves. Main thread only; the port list is not owned and must outlive the model.
class PortListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role {
        AccessProblemRole = Qt::UserRole, // PortDescription::accessProblem()
    };

    explicit PortListModel(const SerialPortManager *ports, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    SerialPort *portAt(int row) const;       // nullptr: no such row
    int rowOf(const SerialPort *port) const; // -1: not listed

    // What the window tells of the port: kept for a listed one, made now for another.
    PortDescription description(const SerialPort *port) const;
    // Asks again about the port's node: its permissions may have changed (a udev rule, a
    // chmod) while it stayed listed, and selecting it is when the user looks.
    void renew(const SerialPort *port);

private:
    struct Row
    {
        SerialPort *port = nullptr;
        mutable std::optional<PortDescription> description;
    };

    void followList();
    void forgetDescriptions(const QList<SerialPort *> &ports);
    const PortDescription &descriptionOf(const Row &row) const;

    const SerialPortManager *m_ports = nullptr;
    QList<Row> m_rows;
};
