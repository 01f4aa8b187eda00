"""The Location portal for the location tests (a python-dbusmock template).

org.freedesktop.portal.Location on org.freedesktop.portal.Desktop, as a sandboxed app sees it:
CreateSession makes a session object (org.freedesktop.portal.Session, with Close) at the path
the portal derives from the caller and its session_handle_token; Start makes a request object
from the handle_token and answers on it with Response: 0 (granted), or 2 when the template is
loaded with {"deny": true}. The test moves the device with the Mock method
SetLocation(latitude, longitude, accuracy): every started session gets LocationUpdated.
"""

import dbus
from gi.repository import GLib

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Location'
SYSTEM_BUS = False

SESSION_IFACE = 'org.freedesktop.portal.Session'
REQUEST_IFACE = 'org.freedesktop.portal.Request'


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {'version': dbus.UInt32(1)})
    mock.deny = bool(parameters.get('deny', False))
    mock.sessions = {}  # path -> started
    mock.fixes = 0


def _caller(sender):
    return sender[1:].replace('.', '_')


@dbus.service.method(MAIN_IFACE, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
def CreateSession(self, options, sender=None):
    path = '%s/session/%s/%s' % (MAIN_OBJ, _caller(sender), options.get('session_handle_token', 'session'))
    if path not in mockobject.objects:
        self.AddObject(path, SESSION_IFACE, {}, [
            ('Close', '', '', 'objects["%s"].sessions.pop(self.__dbus_object_path__, None)' % MAIN_OBJ),
        ])
    self.sessions[path] = False
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature='osa{sv}', out_signature='o', sender_keyword='sender')
def Start(self, session, parent_window, options, sender=None):
    path = '%s/request/%s/%s' % (MAIN_OBJ, _caller(sender), options.get('handle_token', 'request'))
    if path not in mockobject.objects:
        self.AddObject(path, REQUEST_IFACE, {}, [('Close', '', '', '')])
    request = mockobject.objects[path]
    granted = not self.deny
    if granted and str(session) in self.sessions:
        self.sessions[str(session)] = True

    def answer():
        request.EmitSignal(REQUEST_IFACE, 'Response', 'ua{sv}', [dbus.UInt32(0 if granted else 2),
                                                                 dbus.Dictionary({}, signature='sv')])
        return False
    GLib.idle_add(answer)
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='ddd', out_signature='')
def SetLocation(self, latitude, longitude, accuracy):
    self.fixes += 1
    location = dbus.Dictionary({
        'Latitude': dbus.Double(latitude),
        'Longitude': dbus.Double(longitude),
        'Accuracy': dbus.Double(accuracy),
        'Altitude': dbus.Double(-1.7976931348623157e308),
        'Speed': dbus.Double(-1),
        'Heading': dbus.Double(-1),
        'Timestamp': dbus.Struct((dbus.UInt64(1700000000 + self.fixes), dbus.UInt64(0)), signature='tt'),
    }, signature='sv')
    for path, started in list(self.sessions.items()):
        if started:
            self.EmitSignal(MAIN_IFACE, 'LocationUpdated', 'oa{sv}', [dbus.ObjectPath(path), location])


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='u')
def StartedSessions(self):
    return dbus.UInt32(sum(1 for started in self.sessions.values() if started))
