'''Saved connections of the NetworkManager mock, as NetworkManager keeps them

Loaded with AddTemplate into a mock already running python-dbusmock's
networkmanager template, it changes what that template does with connection
settings:

- AddAndActivateConnection adds a connection of any kind (the template's own
  only knows Wi-Fi access points), lists it among the device's available
  connections and activates it on the device;
- secrets ("psk", "wep-key0".., "password", "pin") sent with a connection are
  kept with it, left out of GetSettings and answered by GetSecrets for their
  setting; GetSecrets for a setting the connection lacks is an error.
'''

import dbus
import dbusmock
from dbusmock.templates import networkmanager as nm

BUS_NAME = nm.BUS_NAME
SYSTEM_BUS = True

SECRETS = {'psk', 'wep-key0', 'wep-key1', 'wep-key2', 'wep-key3', 'leap-password', 'password', 'pin'}


def get_settings(self):
    return {name: {key: value for key, value in group.items() if key not in SECRETS and key != 'secrets'}
            for name, group in self.settings.items()}


def get_secrets(self, setting):
    if setting not in self.settings:
        raise dbus.exceptions.DBusException(f'Connection has no setting {setting}',
                                            name=nm.CSETTINGS_IFACE + '.SettingNotFound')
    return {setting: {key: value for key, value in self.settings[setting].items() if key in SECRETS}}


def add_and_activate_connection(self, conn_conf, dev, ap):
    settings = dbusmock.get_object(nm.SETTINGS_OBJ)
    conn_conf = dbus.Dictionary(conn_conf, signature='sa{sv}')
    conn = dbus.ObjectPath(nm.SettingsAddConnection(settings, conn_conf))
    device = dbusmock.get_object(dev)
    available = device.Get(nm.DEVICE_IFACE, 'AvailableConnections')
    available.append(conn)
    device.Set(nm.DEVICE_IFACE, 'AvailableConnections', available)
    return (conn, nm.activate_connection(self, conn, dev, ap))


def load(_mock, _parameters):
    # Connections made from now on take these through the template's globals.
    nm.ConnectionGetSettings = get_settings
    nm.ConnectionGetSecrets = get_secrets
    dbusmock.get_object(nm.MANAGER_OBJ).add_and_activate_connection = add_and_activate_connection
