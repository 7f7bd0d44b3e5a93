#!/usr/bin/python3
'''A private system bus with mock NetworkManager and ModemManager services.

Usage: netbus.py DIR [--serve] [--bearer IFACE]

Starts dbus-daemon with a configuration written into DIR, python-dbusmock's
NetworkManager template (version 1.42.0) and the ModemManager template beside
this file, and fills NetworkManager with a scene: eth0 (carrier, active
connection, IPv4 configuration), wlan0 with two access points and a saved
connection, and the modem device ttyUSB2 whose Udi is the ModemManager modem,
whose bearer names the data interface IFACE (wwan0 unless given). Saved
connections keep their secrets as NetworkManager does (nmsettings.py).
Prints "ADDRESS <bus address>" when ready, then reads one command a line on
standard input and answers "ok [value]" or "error <text>":

  carrier DEV 0|1             wired carrier
  state DEV NEW OLD REASON    device state change with its signal
  signal QUALITY              modem signal quality in percent
  tech FLAGS                  modem access technologies
  calls DEV METHOD            how often METHOD was called on the device
  log PATH METHOD             the arguments of every call of METHOD on the object
                              PATH (relative to /org/freedesktop/NetworkManager, . for itself),
                              one JSON array per call, all in one JSON array
  ap NAME SSID FLAGS WPA RSN  a Wi-Fi access point on wlan0 with these flags
  settings PATH               a saved connection's settings, secrets included
  quit

Everything stops with standard input's end or SIGTERM; with --serve only with
SIGTERM (for background runs whose standard input is closed). The bus
address is also written to DIR/address.
'''

import os
import signal
import socket
import subprocess
import sys
import time

import dbus
import json

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = '/usr/bin/python3'
MOCK_IFACE = 'org.freedesktop.DBus.Mock'
NM = 'org.freedesktop.NetworkManager'
NM_PATH = '/org/freedesktop/NetworkManager'
DEVICE_IFACE = NM + '.Device'
DEVICES = NM_PATH + '/Devices/'
MM_MODEM = '/org/freedesktop/ModemManager1/Modem/0'

CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={dir}/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
'''

children = []


def stop_children():
    for child in reversed(children):
        if child.poll() is None:
            child.terminate()
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                child.kill()


def stop(*_):
    stop_children()
    sys.exit(0)


def wait_for_name(bus, name):
    for _ in range(200):
        if bus.name_has_owner(name):
            return
        time.sleep(0.05)
    raise RuntimeError(name + ' did not appear on the bus')


def mock(bus, path):
    return dbus.Interface(bus.get_object(NM, path), MOCK_IFACE)


def add_ip4_config(bus, name, address, prefix, gateway, dns):
    path = NM_PATH + '/IP4Config/' + name
    mock(bus, NM_PATH).AddObject(path, NM + '.IP4Config', {
        'AddressData': dbus.Array([{'address': address, 'prefix': dbus.UInt32(prefix)}], signature='a{sv}'),
        'Gateway': gateway,
        'NameserverData': dbus.Array([{'address': d} for d in dns], signature='a{sv}'),
        'Nameservers': dbus.Array([dbus.UInt32(int.from_bytes(socket.inet_aton(d), 'little')) for d in dns],
                                  signature='u'),
        'Domains': dbus.Array([], signature='s'),
    }, [])
    return path


def build_scene(bus):
    manager = mock(bus, NM_PATH)
    settings = dbus.Interface(bus.get_object(NM, NM_PATH + '/Settings'), NM + '.Settings')

    # Wired: carrier, a saved connection that is active, an IPv4 configuration.
    eth = manager.AddEthernetDevice('eth0', 'eth0', 30)
    manager.SetProperty(eth, NM + '.Device.Wired', 'Carrier', dbus.Boolean(True, variant_level=1))
    eth_conn = settings.AddConnection({
        'connection': {'id': 'Ethernet', 'type': '802-3-ethernet', 'interface-name': 'eth0'},
        'ipv4': {'method': 'auto'},
    })
    mock(bus, eth).AddProperty(DEVICE_IFACE, 'Udi', '/sys/devices/mock/net/eth0')
    dev = dbus.Interface(bus.get_object(NM, eth), 'org.freedesktop.DBus.Properties')
    dev.Set(DEVICE_IFACE, 'AvailableConnections', dbus.Array([eth_conn], signature='o'))
    eth_ip = add_ip4_config(bus, 'eth0', '192.168.10.20', 24, '192.168.10.1', ['192.168.10.1', '9.9.9.9'])
    mock(bus, eth).AddProperty(DEVICE_IFACE, 'Ip4Config', dbus.ObjectPath(eth_ip))
    eth_active = manager.AddActiveConnection([eth], eth_conn, '/', 'eth0', 2)
    mock(bus, eth_active).AddProperty(NM + '.Connection.Active', 'Ip4Config', dbus.ObjectPath(eth_ip))
    manager.AddProperty(NM, 'PrimaryConnection', dbus.ObjectPath(eth_active))

    # Wi-Fi: two access points and a saved WPA connection whose key the
    # secrets agent holds.
    wlan = manager.AddWiFiDevice('wlan0', 'wlan0', 30)
    mock(bus, wlan).AddProperty(DEVICE_IFACE, 'Udi', '/sys/devices/mock/net/wlan0')
    manager.AddAccessPoint(wlan, 'ap1', 'Depot', '00:11:22:33:44:55', 2, 2437, 54000, 82, 0x100)
    manager.AddAccessPoint(wlan, 'ap2', 'Guest', '00:11:22:33:44:66', 2, 5180, 300000, 45, 0)
    wifi_conn = manager.AddWiFiConnection(wlan, 'wifi0', 'Depot', 'wpa-psk')
    dbus.Interface(bus.get_object(NM, wifi_conn), NM + '.Settings.Connection').Update(
        {'connection': {}, '802-11-wireless-security': {'psk': 'depot-secret'}})

    # Modem: the ModemManager modem behind it, and a GSM connection.
    modem = DEVICES + 'modem0'
    manager.AddObject(modem, NM + '.Device.Modem', {
        'ModemCapabilities': dbus.UInt32(4), 'CurrentCapabilities': dbus.UInt32(4)}, [])
    mock(bus, modem).AddProperties(DEVICE_IFACE, {
        'DeviceType': dbus.UInt32(8),
        'State': dbus.UInt32(30),
        'StateReason': dbus.Struct((dbus.UInt32(30), dbus.UInt32(0)), signature='uu'),
        'Interface': 'ttyUSB2',
        'IpInterface': '',
        'Udi': MM_MODEM,
        'ActiveConnection': dbus.ObjectPath('/'),
        'AvailableConnections': dbus.Array([], signature='o'),
        'Managed': True,
        'AutoConnect': False,
        'Driver': 'dbusmock',
    })
    gsm_conn = settings.AddConnection({
        'connection': {'id': 'Broadband', 'type': 'gsm'},
        'gsm': {'apn': 'internet', 'username': 'ulvo', 'password': 'gsm-secret', 'pin': '4321'},
        'ipv4': {'method': 'auto'},
    })
    dev = dbus.Interface(bus.get_object(NM, modem), 'org.freedesktop.DBus.Properties')
    dev.Set(DEVICE_IFACE, 'AvailableConnections', dbus.Array([gsm_conn], signature='o'))
    nm = dbus.Interface(bus.get_object(NM, NM_PATH), 'org.freedesktop.DBus.Properties')
    devices = nm.Get(NM, 'Devices')
    devices.append(dbus.ObjectPath(modem))
    manager.SetProperty(NM_PATH, NM, 'Devices', dbus.Array(devices, signature='o', variant_level=1))
    # Tests count the program's requests only.
    for path in (NM_PATH, NM_PATH + '/Settings', eth_conn, wifi_conn, gsm_conn):
        mock(bus, path).ClearCalls()


def plain(value):
    '''D-Bus values as JSON values; byte arrays as Latin-1 text.'''
    if isinstance(value, (dbus.ByteArray, bytes)):
        return bytes(value).decode('latin-1')
    if isinstance(value, dbus.Array) and value.signature == 'y':
        return bytes(int(b) for b in value).decode('latin-1')
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (int, float)):
        return value if isinstance(value, float) else int(value)
    return str(value)


def object_path(path):
    if path == '.':
        return NM_PATH
    return path if path.startswith('/') else NM_PATH + '/' + path


def command(bus, words):
    name = words[0]
    if name == 'carrier':
        mock(bus, NM_PATH).SetProperty(DEVICES + words[1], NM + '.Device.Wired', 'Carrier',
                                       dbus.Boolean(words[2] == '1', variant_level=1))
    elif name == 'state':
        new, old, reason = (dbus.UInt32(int(w)) for w in words[2:5])
        path = DEVICES + words[1]
        props = dbus.Interface(bus.get_object(NM, path), 'org.freedesktop.DBus.Properties')
        props.Set(DEVICE_IFACE, 'State', new)
        props.Set(DEVICE_IFACE, 'StateReason', dbus.Struct((new, reason), signature='uu'))
        mock(bus, path).EmitSignal(DEVICE_IFACE, 'StateChanged', 'uuu', [new, old, reason])
    elif name == 'signal':
        mm = bus.get_object('org.freedesktop.ModemManager1', '/org/freedesktop/ModemManager1')
        dbus.Interface(mm, MOCK_IFACE).SetSignalQuality(dbus.UInt32(int(words[1])))
    elif name == 'tech':
        mm = bus.get_object('org.freedesktop.ModemManager1', '/org/freedesktop/ModemManager1')
        dbus.Interface(mm, MOCK_IFACE).SetAccessTechnologies(dbus.UInt32(int(words[1])))
    elif name == 'calls':
        calls = mock(bus, DEVICES + words[1]).GetCalls()
        return str(sum(1 for call in calls if call[1] == words[2]))
    elif name == 'log':
        calls = mock(bus, object_path(words[1])).GetMethodCalls(words[2])
        return json.dumps([plain(args) for _, args in calls])
    elif name == 'ap':
        ap = mock(bus, NM_PATH).AddAccessPoint(DEVICES + 'wlan0', words[1], words[2], '00:11:22:33:44:77', 2, 2462,
                                               54000, 70, 0)
        for prop, value in zip(('Flags', 'WpaFlags', 'RsnFlags'), words[3:6]):
            mock(bus, NM_PATH).SetProperty(ap, NM + '.AccessPoint', prop, dbus.UInt32(int(value, 0), variant_level=1))
    elif name == 'settings':
        connection = bus.get_object(NM, object_path(words[1]))
        settings = plain(dbus.Interface(connection, NM + '.Settings.Connection').GetSettings())
        for group in list(settings):
            try:
                secrets = dbus.Interface(connection, NM + '.Settings.Connection').GetSecrets(group)
                settings[group].update(plain(secrets).get(group, {}))
            except dbus.exceptions.DBusException:
                pass
        return json.dumps(settings)
    elif name == 'quit':
        stop()
    else:
        raise ValueError('unknown command ' + name)
    return ''


def main():
    directory = sys.argv[1]
    signal.signal(signal.SIGTERM, stop)
    config = os.path.join(directory, 'system-bus.conf')
    with open(config, 'w', encoding='utf-8') as out:
        out.write(CONFIG.format(dir=directory))
    daemon = subprocess.Popen(['dbus-daemon', '--config-file=' + config, '--nofork', '--print-address'],
                              stdout=subprocess.PIPE, text=True)
    children.append(daemon)
    address = daemon.stdout.readline().strip()
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = address
    children.append(subprocess.Popen(
        [PYTHON, '-m', 'dbusmock', '--system', '-t', 'networkmanager', '-p', '{"Version": "1.42.0"}'],
        env=env, stdout=subprocess.DEVNULL))
    bearer = sys.argv[sys.argv.index('--bearer') + 1] if '--bearer' in sys.argv[2:] else 'wwan0'
    children.append(subprocess.Popen(
        [PYTHON, '-m', 'dbusmock', '--system', '-t', os.path.join(HERE, 'modemmanager.py'),
         '-p', json.dumps({'BearerInterface': bearer})],
        env=env, stdout=subprocess.DEVNULL))
    bus = dbus.bus.BusConnection(address)
    wait_for_name(bus, NM)
    mock(bus, NM_PATH).AddTemplate(os.path.join(HERE, 'nmsettings.py'), dbus.Dictionary({}, signature='sv'))
    wait_for_name(bus, 'org.freedesktop.ModemManager1')
    build_scene(bus)
    with open(os.path.join(directory, 'address'), 'w', encoding='utf-8') as out:
        out.write(address + '\n')
    print('ADDRESS ' + address, flush=True)
    if '--serve' in sys.argv[2:]:
        while True:
            signal.pause()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            value = command(bus, words)
            print(('ok ' + value).strip(), flush=True)
        except Exception as error:  # pylint: disable=broad-except
            print('error ' + str(error).replace('\n', ' '), flush=True)
    stop()


if __name__ == '__main__':
    try:
        main()
    finally:
        # Also after a failed start: no daemon outlives the script.
        stop_children()
