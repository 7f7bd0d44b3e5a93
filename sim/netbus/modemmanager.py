'''ModemManager mock template for python-dbusmock

One modem behind the object manager at /org/freedesktop/ModemManager1: the
Modem and Modem3gpp interfaces, a SIM and a bearer. The mock methods
SetSignalQuality and SetAccessTechnologies change the modem and emit the
property changes ModemManager itself would send.
'''

import dbus

from dbusmock import MOCK_IFACE
import dbusmock

BUS_NAME = 'org.freedesktop.ModemManager1'
MAIN_OBJ = '/org/freedesktop/ModemManager1'
MAIN_IFACE = 'org.freedesktop.ModemManager1'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MODEM_IFACE = 'org.freedesktop.ModemManager1.Modem'
MODEM_3GPP_IFACE = 'org.freedesktop.ModemManager1.Modem.Modem3gpp'
SIM_IFACE = 'org.freedesktop.ModemManager1.Sim'
BEARER_IFACE = 'org.freedesktop.ModemManager1.Bearer'

MODEM_OBJ = MAIN_OBJ + '/Modem/0'
SIM_OBJ = MAIN_OBJ + '/SIM/0'
BEARER_OBJ = MAIN_OBJ + '/Bearer/0'

MM_MODEM_CAPABILITY_GSM_UMTS = 4
MM_MODEM_CAPABILITY_LTE = 8
MM_MODEM_STATE_REGISTERED = 8
MM_MODEM_ACCESS_TECHNOLOGY_GPRS = 8
MM_MODEM_ACCESS_TECHNOLOGY_LTE = 16384


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {'Version': parameters.get('Version', '1.20.4')})
    mock.AddMethods(MAIN_IFACE, [('ScanDevices', '', '', ''), ('SetLogging', 's', '', '')])

    capabilities = dbus.UInt32(MM_MODEM_CAPABILITY_GSM_UMTS | MM_MODEM_CAPABILITY_LTE)
    mock.AddObject(SIM_OBJ, SIM_IFACE, {
        'Imsi': parameters.get('Imsi', '240011234567890'),
        'SimIdentifier': parameters.get('SimIdentifier', '89460123456789012345'),
        'OperatorIdentifier': '24001',
        'OperatorName': 'Mock Mobile',
    }, [])
    mock.AddObject(BEARER_OBJ, BEARER_IFACE, {
        'Interface': parameters.get('BearerInterface', 'wwan0'),
        'Connected': False,
        'Suspended': False,
        'IpTimeout': dbus.UInt32(20),
    }, [])
    mock.AddObject(MODEM_OBJ, MODEM_IFACE, {
        'Sim': dbus.ObjectPath(SIM_OBJ),
        'Bearers': dbus.Array([dbus.ObjectPath(BEARER_OBJ)], signature='o'),
        'SupportedCapabilities': dbus.Array([capabilities], signature='u'),
        'CurrentCapabilities': capabilities,
        'MaxBearers': dbus.UInt32(1),
        'MaxActiveBearers': dbus.UInt32(1),
        'Manufacturer': parameters.get('Manufacturer', 'Mockwave'),
        'Model': parameters.get('Model', 'MW-7430'),
        'Revision': parameters.get('Revision', 'MW7430-01.002'),
        'DeviceIdentifier': parameters.get('DeviceIdentifier', '3d8f0a71c4e2b96a'),
        'Device': '/sys/devices/mock/usb1/1-1',
        'Drivers': dbus.Array(['qmi_wwan'], signature='s'),
        'Plugin': 'mock',
        'PrimaryPort': 'cdc-wdm0',
        'EquipmentIdentifier': parameters.get('Imei', '356938035643809'),
        'UnlockRequired': dbus.UInt32(1),
        'State': dbus.Int32(MM_MODEM_STATE_REGISTERED),
        'StateFailedReason': dbus.UInt32(0),
        'AccessTechnologies': dbus.UInt32(parameters.get(
            'AccessTechnologies', MM_MODEM_ACCESS_TECHNOLOGY_GPRS | MM_MODEM_ACCESS_TECHNOLOGY_LTE)),
        'SignalQuality': dbus.Struct((dbus.UInt32(parameters.get('SignalQuality', 67)), True), signature='ub'),
        'OwnNumbers': dbus.Array([], signature='s'),
        'PowerState': dbus.UInt32(3),
    }, [('Enable', 'b', '', ''), ('GetBearers', '', 'ao', 'ret = [\'%s\']' % BEARER_OBJ)])
    modem = dbusmock.get_object(MODEM_OBJ)
    modem.AddProperties(MODEM_3GPP_IFACE, {
        'Imei': parameters.get('Imei', '356938035643809'),
        'RegistrationState': dbus.UInt32(1),
        'OperatorCode': parameters.get('OperatorCode', '24001'),
        'OperatorName': parameters.get('OperatorName', 'Mock Mobile'),
        'EnabledFacilityLocks': dbus.UInt32(0),
    })
    mock.object_manager_emit_added(MODEM_OBJ)


def _changed(name, value):
    # dbusmock's Set emits PropertiesChanged itself.
    dbusmock.get_object(MODEM_OBJ).Set(MODEM_IFACE, name, value)


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='')
def SetSignalQuality(_self, quality):
    _changed('SignalQuality', dbus.Struct((dbus.UInt32(quality), True), signature='ub', variant_level=1))


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='')
def SetAccessTechnologies(_self, flags):
    _changed('AccessTechnologies', dbus.UInt32(flags, variant_level=1))
