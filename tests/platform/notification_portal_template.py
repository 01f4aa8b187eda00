"""The Notification portal for the desktop tests (a python-dbusmock template).

AddNotification and RemoveNotification are recorded (the Mock interface's GetCalls) and the
notifications shown are kept by id; the test clicks one by having the portal emit
ActionInvoked(id, action, []) (the Mock interface's EmitSignal). It adds its interface to the
portal's one object, so it can be loaded beside another portal's template with AddTemplate.
"""

import dbus

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Notification'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.notifications = {}
    mock.AddProperties(MAIN_IFACE, {'version': dbus.UInt32(1)})
    mock.AddMethods(MAIN_IFACE, [
        ('AddNotification', 'sa{sv}', '', 'self.notifications[args[0]] = args[1]'),
        ('RemoveNotification', 's', '', 'self.notifications.pop(args[0], None)'),
    ])
