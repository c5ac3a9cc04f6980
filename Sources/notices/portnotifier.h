#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <memory>

class OrgFreedesktopNotificationsInterface;
class QDBusServiceWatcher;

// Shows short-lived desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus). Lives on the main thread and
// never waits there for the service: each notification goes out asynchronously, and
// three seconds after the service has answered with its id, it is withdrawn again.
//
// Without a session bus or a notification service nothing is shown and nothing is
// logged; failed calls are not errors either. Whether the service is there is asked
// once, and asked again only after a call failed or the service's owner changed.
class PortNotifier : public QObject
{
    Q_OBJECT
public:
    // iconFile: the icon shown beside the texts; the theme's "dereriv" when it is missing.
    explicit PortNotifier(const QString &iconFile, QObject *parent = nullptr);
    ~PortNotifier() override;

    // One notification, withdrawn three seconds after the service has shown it.
    void post(const QString &title, const QString &body);

private:
    enum class Availability { Unknown, Available, Unavailable };

    bool serviceAvailable();
    void serviceOwnerChanged(const QString &service, const QString &oldOwner,
                             const QString &newOwner);

    Availability m_availability = Availability::Unknown;
    QString m_appIcon;
    std::unique_ptr<OrgFreedesktopNotificationsInterface> m_service;
    QDBusServiceWatcher *m_watcher = nullptr;
};
