"""A Secret Service whose one item is locked and whose unlock prompt never completes
(a python-dbusmock template for the desktop tests).

Sessions use the "plain" algorithm only. SearchItems finds the locked item for any attributes;
Unlock hands out a prompt whose Prompt call returns but never emits Completed (the person never
answers it); Dismiss completes it as dismissed.
"""

import dbus

from dbusmock import mockobject

BUS_NAME = 'org.freedesktop.secrets'
MAIN_OBJ = '/org/freedesktop/secrets'
MAIN_IFACE = 'org.freedesktop.Secret.Service'
SYSTEM_BUS = False

ITEM_PATH = '/org/freedesktop/secrets/collection/login/1'
PROMPT_PATH = '/org/freedesktop/secrets/prompt/p1'
SESSION_PATH = '/org/freedesktop/secrets/session/s1'
PROMPT_IFACE = 'org.freedesktop.Secret.Prompt'

OPEN_SESSION = '''
if args[0] != 'plain':
    raise dbus.exceptions.DBusException('only plain', name='org.freedesktop.DBus.Error.NotSupported')
ret = (dbus.String('', variant_level=1), dbus.ObjectPath('%s'))
''' % SESSION_PATH


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {'Collections': dbus.Array([], signature='o')})
    mock.AddMethods(MAIN_IFACE, [
        ('OpenSession', 'sv', 'vo', OPEN_SESSION),
        ('SearchItems', 'a{ss}', 'aoao', 'ret = ([], [dbus.ObjectPath("%s")])' % ITEM_PATH),
        ('Unlock', 'ao', 'aoo', 'ret = ([], dbus.ObjectPath("%s"))' % PROMPT_PATH),
        ('ReadAlias', 's', 'o', 'ret = dbus.ObjectPath("/")'),
    ])
    mock.AddObject(SESSION_PATH, 'org.freedesktop.Secret.Session', {}, [('Close', '', '', '')])
    mock.AddObject(PROMPT_PATH, PROMPT_IFACE, {}, [
        ('Prompt', 's', '', ''),
        ('Dismiss', '', '',
         "self.EmitSignal('%s', 'Completed', 'bv', [True, dbus.Array([], signature='o', variant_level=1)])" % PROMPT_IFACE),
    ])
