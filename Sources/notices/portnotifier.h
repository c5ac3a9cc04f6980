#pragma once

#include <QObject>
#include <QString>

// Shows short-lived desktop notifications. Placeholder: shows nothing yet.
class PortNotifier : public QObject
{
    Q_OBJECT
public:
    explicit PortNotifier(QObject *parent = nullptr);

    // One notification, withdrawn three seconds after the service has shown it.
    void post(const QString &title, const QString &body);
};
