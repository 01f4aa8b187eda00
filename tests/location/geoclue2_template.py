"""GeoClue2 for the location tests (a python-dbusmock template).

The manager hands out one client; the client's Start is refused with AccessDenied when the
template is loaded with {"refuse": true} (an agent that says no). With {"hang": true} GetClient
never answers (a GeoClue that hangs); the Mock method GetClientCalls counts the calls it got. The test moves the device
with the Mock interface's SetLocation(latitude, longitude, accuracy): a new Location object is
made and the client emits LocationUpdated(old, new), as GeoClue does.
"""

import dbus

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.GeoClue2'
MAIN_OBJ = '/org/freedesktop/GeoClue2/Manager'
MAIN_IFACE = 'org.freedesktop.GeoClue2.Manager'
SYSTEM_BUS = True

CLIENT_PATH = '/org/freedesktop/GeoClue2/Client/1'
CLIENT_IFACE = 'org.freedesktop.GeoClue2.Client'
LOCATION_IFACE = 'org.freedesktop.GeoClue2.Location'

START = '''
if self.refuse:
    raise dbus.exceptions.DBusException('the agent refused', name='org.freedesktop.DBus.Error.AccessDenied')
self.Set('org.freedesktop.GeoClue2.Client', 'Active', True)
'''


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {'InUse': False, 'AvailableAccuracyLevel': dbus.UInt32(8)})
    mock.AddMethod(MAIN_IFACE, 'CreateClient', '', 'o', 'ret = dbus.ObjectPath("%s")' % CLIENT_PATH)
    mock.AddObject(CLIENT_PATH, CLIENT_IFACE, {
        'Location': dbus.ObjectPath('/'),
        'DistanceThreshold': dbus.UInt32(0),
        'TimeThreshold': dbus.UInt32(0),
        'DesktopId': '',
        'RequestedAccuracyLevel': dbus.UInt32(0),
        'Active': False,
    }, [
        ('Start', '', '', START),
        ('Stop', '', '', "self.Set('org.freedesktop.GeoClue2.Client', 'Active', False)"),
    ])
    client = mockobject.objects[CLIENT_PATH]
    client.refuse = bool(parameters.get('refuse', False))
    mock.fixes = 0
    mock.hang = bool(parameters.get('hang', False))
    mock.held = []
    mock.get_client_calls = 0


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='o', async_callbacks=('ok', 'error'))
def GetClient(self, ok, error):
    self.get_client_calls += 1
    if self.hang:
        self.held.append(ok)
    else:
        ok(dbus.ObjectPath(CLIENT_PATH))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='u')
def GetClientCalls(self):
    return dbus.UInt32(self.get_client_calls)


@dbus.service.method(MOCK_IFACE, in_signature='ddd', out_signature='')
def SetLocation(self, latitude, longitude, accuracy):
    client = mockobject.objects[CLIENT_PATH]
    self.fixes += 1
    path = '/org/freedesktop/GeoClue2/Location/%d' % self.fixes
    self.AddObject(path, LOCATION_IFACE, {
        'Latitude': dbus.Double(latitude),
        'Longitude': dbus.Double(longitude),
        'Accuracy': dbus.Double(accuracy),
        'Altitude': dbus.Double(-1.7976931348623157e308),
        'Speed': dbus.Double(-1),
        'Heading': dbus.Double(-1),
        'Description': '',
        'Timestamp': dbus.Struct((dbus.UInt64(1700000000 + self.fixes), dbus.UInt64(0)), signature='tt'),
    }, [])
    old = client.Get(CLIENT_IFACE, 'Location')
    client.Set(CLIENT_IFACE, 'Location', dbus.ObjectPath(path))
    client.EmitSignal(CLIENT_IFACE, 'LocationUpdated', 'oo', [old, dbus.ObjectPath(path)])
