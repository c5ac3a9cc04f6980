#!/usr/bin/python3
"""A notification service that owns org.freedesktop.Notifications on the session bus,
answers GetCapabilities and GetServerInformation, and never answers Notify or
CloseNotification: the slowest desktop a notifier can meet while the service stays up."""

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = 'org.freedesktop.Notifications'


class Silent(dbus.service.Object):
    calls = {'GetCapabilities': 0, 'Notify': 0, 'CloseNotification': 0}

    # For the benchmark: how many calls of each kind have reached us.
    @dbus.service.method('org.dereriv.Bench', in_signature='', out_signature='uuu')
    def Counts(self):
        return (self.calls['GetCapabilities'], self.calls['Notify'],
                self.calls['CloseNotification'])

    @dbus.service.method(IFACE, in_signature='', out_signature='as')
    def GetCapabilities(self):
        self.calls['GetCapabilities'] += 1
        return ['body', 'body-markup']

    @dbus.service.method(IFACE, in_signature='', out_signature='ssss')
    def GetServerInformation(self):
        return ('silent', 'bench', '1.0', '1.2')

    # The answer callbacks are dropped, so no answer is ever sent; libdbus keeps nothing
    # of a call it has handed over.
    @dbus.service.method(IFACE, in_signature='susssasa{sv}i', out_signature='u',
                         async_callbacks=('reply', 'error'))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints,
               expire_timeout, reply, error):
        self.calls['Notify'] += 1

    @dbus.service.method(IFACE, in_signature='u', out_signature='',
                         async_callbacks=('reply', 'error'))
    def CloseNotification(self, notification_id, reply, error):
        self.calls['CloseNotification'] += 1


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(IFACE, bus, do_not_queue=True)
    Silent(bus, '/org/freedesktop/Notifications')
    print('ready', flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == '__main__':
    main()
