#!/usr/bin/env python3
"""The README's checks find what they exist to find.

usage: readme_checks_test.py DOC_TABLES SOURCE_DIR BUILD_DIR

Applies single changes to a copy of the README, one at a time (a default, a
range, a command, an answer topic and a QoS of each family of services, the
request form of Tenvik and Rivane; each column of the run table, the
request form's summary, the troubleshooting log lines and the programs'
table, exit codes included; a default per member, a secret, a unit, the
listeners table, a request-only QoS, a second copy's and a troubleshooting
row's exit status (also before more of its note), an option's range and
levels, the settings-file column, a log line's text (also one word of it),
a request-only command in the run table's plain form, an exit status and an
error topic of the text, Ostrel's set member, a port and a file mode of the
text; each card layout's data; the order and the defaults of page
arguments, a request member's default, a published event's name, a
published distance's unit and a time's zone, a topic's retained flag, a
whole topic and an error text of the text), and shows that the
settings, topic or other tables' check finds each one and nothing in the
unchanged copy; a changed example payload fails scripts/check-readme
against its service. The
programs' table and the payloads are checked with the programs of BUILD_DIR
(the build ctest runs in, whatever its folder is named). Then shows that check_topics.py, against a private
broker and run from another folder, passes when a payload file a row names
is there and fails when it is missing, or when a row answered "none" names
a command that no service serves. Exits 1 naming each problem.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from functools import lru_cache

import check_commands
import check_documents
import check_settings
import check_tables
from readme_tables import code, report, tables

HERE = os.path.dirname(os.path.abspath(__file__))

# (table kind, table name, row's first `code`, column, new cell)
CHANGES = [
    # defaults
    ("settings", "tenvik", "tcp/port", 2, "`1415`"),
    ("settings", "dovrel", "statusPeriod", 2, "`6000`"),
    ("settings", "savren", "screen/retransmit", 2, "`4`"),
    ("settings", "vaduzided", "logs/totalMb", 2, "`351`"),
    ("settings", "vaduzided", "audio/alias/*/card", 2, "`hw:1` (internal), `hw:headset`, `plug:duplicated`, `hw:vehicle`"),
    ("settings", "rivane", "rfid/rebootWaitMsec", 2, "`60001`"),
    ("settings", "lotvar", "location/statusInterval", 2, "`15001`"),
    ("settings", "ostrel", "Modem/usageSec", 2, "`121`"),
    ("settings", "ostrel", "*/id", 2, "`Ethernet` (Ethernet), `WiFi` (Wifi), `Broadband` (Modem)"),
    # kinds and ranges
    ("settings", "tenvik", "device/display/brightness", 1, "whole number 0-100"),
    ("settings", "dovrel", "statusPeriod", 1, "whole number 0-2147483647"),
    ("settings", "savren", "screen/retransmit", 1, "whole number 0-6"),
    ("settings", "vaduzided", "logs/level", 1, "whole number 0-9"),
    ("settings", "rivane", "tcp/listen_port", 1, "whole number 1-65534"),
    ("settings", "lotvar", "log/level", 1, "whole number 0-9"),
    ("settings", "lotvar", "mqtt/will_topic", 1, "true or false"),
    ("settings", "ostrel", "Mqtt/port", 1, "whole number 1-65534"),
    # commands, among them rows answered "none"
    ("topics", "ulvo/tenvik", "lcd/clear", 0, "`lcd/clean`"),
    ("topics", "ulvo/dovrel", "print/line", 0, "`print/lines`"),
    ("topics", "ulvo/rfid", "beep/valid", 0, "`beep/valid`, `beep/invalids`"),
    ("topics", "ulvo/network", "wifi/config/set", 0, "`wifi/config/sett`"),
    ("topics", "ulvo/gps", "sim/speed", 0, "`sim/sped`"),
    # answer topics
    ("topics", "ulvo/dovrel", "style/get", 2, "`styles`"),
    ("topics", "ulvo/savren", "status/get", 2, "`state`"),
    ("topics", "ulvo/vaduzided", "logs/set", 2, "`stats/log`"),
    ("topics", "ulvo/network", "wifi/state/get", 2, "`wifi/states`"),
    ("topics", "ulvo/location", "route/get", 2, "`routes`; `response/<id>`"),
    ("topics", "ulvo/tenvik", "audio/get", 2, "`audios`; `response/<id>`"),
    ("topics", "ulvo/rfid", "card/read", 2, "`card/read`; `response/<id>`"),
    # the request form, where one is served and where not
    ("topics", "ulvo/rfid", "beep/valid", 2, "none; `response/<id>`"),
    ("topics", "ulvo/tenvik", "lcd/clear", 2, "`lcd`"),
    # QoS and retained flag
    ("topics", "ulvo/dovrel", "status/get", 3, "1, retained"),
    ("topics", "ulvo/savren", "config/get", 3, "2"),
    ("topics", "ulvo/vaduzided", "audio/set", 3, "2"),
    ("topics", "ulvo/network", "modem/stats/get", 3, "2, retained"),
    ("topics", "ulvo/gps", "status/get", 3, "0, retained"),
    ("topics", "ulvo/tenvik", "status/get", 3, "0"),
    ("topics", "ulvo/tenvik", "audio/get", 3, "0, retained"),
    ("topics", "ulvo/tenvik", "status/device/temperature/get", 3, "0, retained"),
    ("topics", "ulvo/tenvik", "ota", 3, "1"),
    ("topics", "ulvo/rfid", "info/get", 3, "1, retained"),
    ("topics", "ulvo/rfid", "beep/valid", 3, "0"),
    # the inspector's, Savren's and Dovrel's rows read from the sources
    ("topics", "ulvo/vaduzided", "clock/get", 3, "0, retained"),
    ("topics", "ulvo/vaduzided", "logs/get", 2, "`log`"),
    ("topics", "ulvo/vaduzided", "power/reboot", 2, "none; `response/<id>` (refused unless allowed)"),
    ("topics", "ulvo/vaduzided", "stats/cpu/get", 2, "`stats/cpu`; `response/<id>`"),
    ("topics", "ulvo/vaduzided", "logs/upload", 3, "1"),
    ("topics", "ulvo/savren", "route/set", 2, "`route`"),
    ("topics", "ulvo/dovrel", "print/line", 2, "none; `response/<id>`"),
    ("topics", "ulvo/dovrel", "print/page", 3, "0"),
    # the services scripts/run starts: name, service, device, try
    ("table", "run", "dovrel", 0, "`dovrell`"),
    ("table", "run", "tenvik", 1, ("`ulvo/tenvik`", "`ulvo/tenvic`")),
    ("table", "run", "tenvik", 2, ("`sim/lpc/`", "`sim/lpcx/`")),
    ("table", "run", "savren", 3, ("`ulvo/savren/route/set`", "`ulvo/savren/route/sett`")),
    ("table", "run", "rivane", 3, ("`ulvo/rfid/enable`", "`ulvo/rfid/beep/valid/request/1`")),
    # the request form's summary: service, commands
    ("table", "requests", "Savren, Ostrel", 0, "Savren"),
    ("table", "requests", "Dovrel", 1, "`print/page`, `print/line` (only in this form)"),
    ("table", "requests", "the inspector", 1, ("`logs/upload`, ", "")),
    ("table", "requests", "the inspector", 1, ("the last two", "the last one")),
    ("table", "requests", "Rivane", 1, ("but `beep/valid` and `beep/invalid`", "but `beep/valid`")),
    ("table", "requests", "Tenvik", 1, ("`buzzer/play`, ", "")),
    # troubleshooting: the log line
    ("table", "troubleshooting", "Reply on <topic> dropped: the broker link refuses it", 0,
     ("the broker link refuses it", "the broker link refused it")),
    ("table", "troubleshooting", "[MqttClient] Dropped N messages unanswered: too many were waiting", 0,
     ("too many were waiting", "too many waited")),
    # programs: name, log level, other options, exit status, signals, settings file
    ("table", "programs", "ostrel", 0, "`ostrell`"),
    ("table", "programs", "tenvik", 1, ("`--verbose N`", "`--verbosity N`")),
    ("table", "programs", "dovrel", 2, ("`-d DEVICE`", "`-D DEVICE`")),
    ("table", "programs", "tenvik", 3, ("104 a value", "106 a value")),
    ("table", "programs", "tenvik", 3, ("Value 99999 not in range", "Value 99999 out of range")),
    ("table", "programs", "savren", 3, ("1 when another copy runs", "2 when another copy runs")),
    ("table", "programs", "lotvar", 3, ("1 on a bad option", "2 on a bad option")),
    ("table", "programs", "orsine", 3, ("255 on a bad option", "1 on a bad option")),
    ("table", "programs", "rivane", 4, ("SIGTERM", "SIGUSR2")),
    ("table", "programs", "savren", 5, ("exits 255", "exits 1")),
    # a default given per member of a "*" row (device, alias)
    ("settings", "vaduzided", "audio/alias/*/channel", 2,
     ("`Headphone` (internal), `Speaker` (headset, vehicle)", "`Headphone` (headset), `Speaker` (internal, vehicle)")),
    ("settings", "ostrel", "*/id", 2, ("`Wifi` (Wifi), `Broadband` (Modem)", "`Wifi` (Modem), `Broadband` (Wifi)")),
    # a setting's kind: secret or not
    ("settings", "lotvar", "mqtt/username", 1, "text, secret"),
    ("settings", "lotvar", "mqtt/password", 1, "text"),
    # the unit of the "what" column
    ("settings", "rivane", "rfid/samCheckMsec", 3, ("milliseconds", "seconds")),
    ("settings", "lotvar", "RouteRecorder/keepDays", 3, ("days", "hours")),
    # who listens to whom: a topic, a setting, an event's name
    ("table", "listeners", "Lotvar, location half", 1, ("`ulvo/network/modem/state`", "`ulvo/network/modem/status`")),
    ("table", "listeners", "Lotvar, location half", 3, ("`gpsStatus`", "`gpsState`")),
    ("table", "listeners", "Lotvar, location half", 2, ("`IgnitionChanged`", "`IgnitionSwitched`")),
    # the QoS of a command answered only in the request form
    ("topics", "ulvo/location", "route/stop", 3, "1"),
    ("topics", "ulvo/gps", "enable", 3, "2"),
    # an exit status of a troubleshooting row, and of a second copy
    ("table", "troubleshooting", "Could not open device <path> .", 0, ("(Tenvik exits 1)", "(Tenvik exits 2)")),
    ("table", "programs", "rivane", 3, ("1 when another copy runs", "2 when another copy runs")),
    ("table", "programs", "vaduzided", 3, ("1 when another copy runs", "3 when another copy runs")),
    # an option's range and its letters
    ("table", "programs", "orsine", 2, ("`-x FLOW` (0-255)", "`-x FLOW` (0-127)")),
    ("table", "programs", "rivane", 2, ("`-b BAUD` (1-4000000)", "`-b BAUD` (1-115200)")),
    ("table", "programs", "tenvik", 1, ("`-vv` info", "`-vv` debug")),
    # a log level's default
    ("table", "programs", "tenvik", 1, ("default info", "default warnings")),
    ("table", "programs", "lotvar", 1, ("default 2", "default 3")),
    # the settings-file column
    ("table", "programs", "rivane", 5, ("kept as `rivane.conf.bak`, the defaults written and used", "the file left as it is")),
    ("table", "programs", "orsine", 5, ("the file left as it is", "kept as `orsine.json.bak`")),
    # a troubleshooting line's text
    ("table", "troubleshooting", "Connection failed (reason=no MQTT answer from <host>:<port> in time)", 0,
     ("in time)", "at all)")),
    # a port in the run table and in a service's text
    ("table", "run", "dovrel", 1, ("TCP on 1413", "TCP on 1412")),
    ("text", None, None, None, ("TCP card protocol (port 1415", "TCP card protocol (port 1416")),
    # a file mode stated in the text
    ("text", None, None, None, ("`<settings file>.broker` (mode 0600", "`<settings file>.broker` (mode 0640")),
    # an exit status and an option stated in the text for every program
    ("text", None, None, None, ("exits at once with status 1", "exits at once with status 2")),
    ("text", None, None, None, ("and `-e` (log to standard error", "and `-E` (log to standard error")),
    # a troubleshooting row's exit status before more of its note
    ("table", "troubleshooting", "No printer at '<device>': <reason>", 0, ("(Dovrel exits 1;", "(Tenvik exits 1;")),
    ("table", "troubleshooting", "No printer at '<device>': <reason>", 0, ("(Dovrel exits 1;", "(Dovrel exits 255;")),
    # who listens to whom: settings of the other half, of no listened topic,
    # one too many, and the topic a row names as the default
    ("table", "listeners", "Lotvar, location half", 3, ("`locsub/gpsInfo`, `gpsStatus`, `gpsData`",
                                                        "`gpspub/info`, `status`, `data`")),
    ("table", "listeners", "any broker client", 3, ("`rfid/samCommandsEnabled`", "`rfid/samEnabled`")),
    ("table", "listeners", "Lotvar, location half", 3, ("`locsub/modemSignal`, `modemState`",
                                                        "`locsub/modemSignal`, `modemState`, `odometer`")),
    ("table", "listeners", "Lotvar, location half", 1, ("`ulvo/tenvik-lpc/event` by default",
                                                        "`ulvo/tenvik/event` by default")),
    # the run table's try column: a command served only in the request form, in the plain form
    ("table", "run", "tenvik", 3, ("`ulvo/tenvik/led/color/set/request/1`", "`ulvo/tenvik/lcd/clear`")),
    ("table", "run", "dovrel", 3, ("-t ulvo/dovrel/print/line", "-t ulvo/dovrel/print/page")),
    # a troubleshooting line with one word changed
    ("table", "troubleshooting", "Settings file '<path>': <key>: unknown setting; ignored", 0,
     ("unknown setting; ignored", "unknown setting; dropped")),
    ("table", "troubleshooting", "Settings file '<path>': <key>: unknown setting; ignored", 0,
     ("(unknown setting); ignored", "(unknown setting); skipped")),
    # exit statuses and error topics stated in the text
    ("text", None, None, None, ("`-V` prints the version line and exits 0", "`-V` prints the version line and exits 1")),
    ("text", None, None, None, ("bad arguments print the usage and exit 2", "bad arguments print the usage and exit 1")),
    ("text", None, None, None, ("orsine-sim run by hand exits 255", "orsine-sim run by hand exits 1")),
    ("text", None, None, None, ("so and exits 1: run it without", "so and exits 2: run it without")),
    ("text", None, None, None, ("the printer's status. It finds", "the printer's status (it exits 3 without one). It finds")),
    ("text", None, None, None, ("Errors: `ulvo/location/error` and `ulvo/gps/sim/error`",
                                "Errors: `ulvo/location/error` and `ulvo/gps/error`")),
    # what Tenvik does with a settings file that is not JSON (run on its simulated board)
    ("table", "programs", "tenvik", 5, ("kept as `<file>.bak`, the defaults written and used", "the file left as it is")),
    # a default a printer model gives
    ("settings", "dovrel", "printer/fontType", 2, ("`0` on the mPlus2", "`1` on the mPlus2")),
    ("settings", "dovrel", "printer/charCodeTableNumber", 2, ("on the mPlus2", "on the TL60")),
    # the member a set takes where the settings file names it otherwise
    ("settings", "ostrel", "*/mask", 3, ("a set's member `netmask`", "a set's member `mask`")),
    # the documents a service takes: a member, a type, a unit and a range
    ("document", "savren forecast/set", "next/*/eta", 0, "`next/*/etaMs`"),
    ("document", "savren route/set message/set", "lang2", 1, "number"),
    ("document", "savren forecast/set", "next/*/eta", 2, "seconds since 1970"),
    ("document", "savren playlist/set", "id", 2, "0-2147483647"),
    # the documents a service publishes, as its tests saw them: a member, a type
    ("document", "lotvar ulvo/location/data", "rst", 0, "`routeStatus`"),
    ("document", "lotvar ulvo/location/data", "prev", 0, ("`curr`, ", "")),
    ("document", "lotvar ulvo/location/event", "type", 0, "`kind`"),
    ("document", "lotvar ulvo/gps/data", "latitude", 1, "number"),
    ("document", "lotvar ulvo/location/distances", "*/id", 1, "text"),
    # Rivane's card answers and a layout's card data, as its tests saw them: a member, a type
    ("document", "rivane card/found", "uid", 0, "`id`"),
    ("document", "rivane card/readResp", "template", 1, "number"),
    ("document", "rivane card/data:UlvoDESv3", "state/passengerType", 0, "`state/passengerKind`"),
    ("document", "rivane card/data:UlvoDESv3", "balance", 1, "text"),
    ("document", "rivane card/data:UlvoDESv3", "state/flags/hasProduct0", 0, ("`state/flags/hasProduct0`, ", "")),
    # each layout's card data, held to its fields: a member's name, its type,
    # its range or form, a member left out of a shared row, one too many
    ("document", "rivane card/data:UlvoDESv3", "usageLog/*/transAmount", 0, "`usageLog/*/amount`"),
    ("document", "rivane card/data:UlvoDESv3", "product0/remainingValue", 1, "text"),
    ("document", "rivane card/data:UlvoDESv3", "topupLog/*/transAmount", 2, "0-65535"),
    ("document", "rivane card/data:UlvoDESv3", "product0/status", 0, (", `product2/status`", "")),
    ("document", "rivane card/data:UlvoDESv3", "product0", 0, ("`product2`", "`product2`, `product3`")),
    ("document", "rivane card/data:UlvoDESv2", "periodPass/*/days", 0, "`periodPass/*/day`"),
    ("document", "rivane card/data:UlvoDESv2", "topupLog/*/balanceAfter", 0, ("`topupLog/*/balanceAfter`, ", "")),
    ("document", "rivane card/data:UlvoDESv2", "periodPass", 1, "object"),
    ("document", "rivane card/data:UlvoDESv1", "lastLog/amount", 2, "0-4294967295"),
    ("document", "rivane card/data:UlvoDESv1", "blockInfo/blocked", 1, "whole number"),
    ("document", "rivane card/data:UlvoDESv1", "lastLog/timestamp", 2, "YYYY-MM-DDThh:mm:ssZ"),
    ("document", "rivane card/data:Ombel", "profile3/firstName", 2, "at most 40 bytes"),
    ("document", "rivane card/data:Ombel", "profile1/rawdata", 0, "`profile1/rawdata`, `profile1/raw`"),
    ("document", "rivane card/data:KavrelDES", "contract0/contractId", 0, (", `contract4/contractId`", "")),
    ("document", "rivane card/data:KavrelDES", "info/cardElectronicId", 1, "whole number"),
    ("document", "rivane card/data:KavrelDES", "topupLog/*/merchantShorthNumber", 0, "`topupLog/*/merchantShortNumber`"),
    ("document", "rivane card/data:UlvoLUC", "info/version", 2, "0-255"),
    ("document", "rivane card/data:UlvoLUC", "usageLog/fromStopId", 0, "`usageLog/*/fromStopId`"),
    ("document", "rivane card/data:UlvoLUCv2", "state/statusDeviceType", 2, "0-255"),
    ("document", "rivane card/data:UlvoLUCv2", "product0/initialValue", 0, (", `product1/initialValue`", "")),
    ("document", "rivane card/data:UlvoLUCv2", "info", 0, "`info`, `info/expiryDate`"),
    ("document", "rivane card/data:KavrelLUC", "counters/alicShort", 1, "number"),
    ("document", "rivane card/data:KavrelLUC", "blockStatusShortNumber", 0, "`blockStatus`"),
    ("document", "rivane card/data:KavrelLUC", "info/cardElectronicId", 2, "hexadecimal, 8 bytes"),
    # the route document in each dialect: a member, whether it is needed, a unit
    ("document", "lotvar route/set:Qiro", "route/stops/*/stopName", 0, "`route/stops/*/name`"),
    ("document", "lotvar route/set:Tram", "pois/*/ordinal", 1, "whole number"),
    ("document", "lotvar route/set:Tram", "route/geometry", 2, "WKT LINESTRING, longitude latitude, degrees"),
    # the events a service publishes: a name, what its data holds
    ("events", "tenvik", "downloadProgress", 0, "`DownloadProgress`"),
    ("events", "tenvik", "Overtemperature", 1, "degrees Celsius 0-255"),
    # the units of a fix's members where the program reads them
    ("document", "lotvar ulvo/gps/data", "groundSpeed", 2, "kilometres an hour"),
    ("document", "lotvar ulvo/location/data", "telemetry/direction", 2, "radians"),
    # the order of positional page arguments, and what an optional or named
    # one takes when left out
    ("page", "dovrel", "imgb", 1, "`height`, `width`"),
    ("page", "dovrel", "feed", 4, ("1 line when left out", "2 lines when left out")),
    ("page", "dovrel", "qrcode", 4, ("`medium` when left out", "`low` when left out")),
    # the default of a request's member the text states
    ("text", None, None, None, ("`usageLogs`, default 1", "`usageLogs`, default 2")),
    # the names of published events, the unit of a published distance and
    # the zone of a published time
    ("document", "lotvar ulvo/location/event", "type", 3, ("`leaving`", "`departed`")),
    ("document", "lotvar ulvo/location/distances", "*/distance", 2, "kilometres"),
    ("document", "lotvar ulvo/gps/data", "timestamp", 2, "ISO 8601, local time"),
    ("document", "lotvar ulvo/location/data", "route/distanceOnRoute", 2, "kilometres"),
    # the retained flag of a published topic, a whole topic and an error
    # text a client matches on, as the text states them
    ("text", None, None, None, ("`event`\n(QoS 0:", "`event`\n(QoS 0, retained:")),
    ("text", None, None, None, ("The events on `ulvo/tenvik/event`", "The events on `ulvo/tenvik/events`")),
    ("text", None, None, None, ("`Invalid value of <member>: not a whole", "`Invalid value for <member>: not a whole")),
    # the page commands: a command, an argument, a type, a choice, whether
    # optional or named, a unit and a range
    ("page", "dovrel", "fullcut", 0, "`fullcuts`"),
    ("page", "dovrel", "cut", 0, ("`cut`, `partialcut`", "`cut`")),
    ("page", "dovrel", "feed", 1, "`count`"),
    ("page", "dovrel", "hex", 2, "text"),
    ("page", "dovrel", "barcode", 2, ("`CODE39`, ", "")),
    ("page", "dovrel", "charspace", 2, "whole number"),
    ("page", "dovrel", "qrcode", 2, ("`quartile`, named", "`quartile`")),
    ("page", "dovrel", "imgb", 3, "pixels, 1-4294967295"),
    ("page", "dovrel", "imgb", 3, "dots, 0-4294967295"),
    # the members each of Ostrel's sets takes: a member, a type, a secret
    ("document", "ostrel ethernet/config/set", "netmask", 0, "`mask`"),
    ("document", "ostrel wifi/config/set", "key", 1, "text"),
    ("document", "ostrel modem/config/set", "networkId", 0, "`network_id`"),
    ("document", "ostrel modem/config/set", "pin", 1, "text, secret"),
    # a setting's unit its name does not give: in the kind column, and
    # another one in its "what"
    ("settings", "dovrel", "statusPeriod", 1, "whole number 1-2147483647, seconds"),
    ("settings", "tenvik", "device/delayShutdownFor", 1, "whole number 0-2147483"),
    ("settings", "lotvar", "location/statusInterval", 1, "whole number 1-2147483647"),
    ("settings", "lotvar", "ast/idleSpeed", 1, "number, kilometres an hour"),
    ("settings", "lotvar", "location/innerAreaRadius", 3, ("metres", "seconds")),
    ("settings", "savren", "statusPeriod", 3, ("milliseconds between", "seconds between")),
    # what Dovrel does with a settings file that is not JSON (run in its
    # printer test bed): the file, and the troubleshooting row's line
    ("table", "programs", "dovrel", 5, ("kept as `<file>.bak`, the defaults written and used",
                                        "the file left as it is")),
    ("table", "troubleshooting", "Could not read config file '<file>': <reason>", 0,
     ("Dovrel: `Config file '<file>' is not usable (<reason>); kept as '<file>.bak'.`",
      "Dovrel: `Could not read config file '<file>': <reason>`")),
]
# Changes of an example payload: only the services show them, so each is
# tried by scripts/check-readme against the service: (service, base,
# command, new payload cell).
LIVE_CHANGES = [
    ("savren", "ulvo/savren", "forecast/set",
     '`{"next":[{"lang1":"Σύνταγμα","lang2":"Syntagma","eta":"in 5 min"}]}`'),
]


def changed(text, kind, name, key, column, cell):
    """The README with one cell of one row replaced (or, for a pair, a piece
    of it, in the first row of that key that holds it); None when the row or
    the piece is not found. A row's key is its first `code`, else its first
    cell. Kind "text": the piece anywhere in the README, once."""
    if kind == "text":
        return text.replace(cell[0], cell[1]) if text.count(cell[0]) == 1 else None
    lines = text.split("\n")
    i = lines.index(f"<!-- {kind} {name} -->") + 1 if f"<!-- {kind} {name} -->" in lines else len(lines)
    while i < len(lines) and not lines[i].startswith("|"):
        i += 1
    while i < len(lines) and lines[i].startswith("|"):
        cells = [c.strip() for c in lines[i].strip()[1:-1].split(" | ")]
        if (code(cells[0]) or cells[0]) == key:
            if isinstance(cell, tuple):
                if cell[0] not in cells[column]:
                    i += 1
                    continue
                cells[column] = cells[column].replace(cell[0], cell[1])
            else:
                cells[column] = cell
            lines[i] = "| " + " | ".join(cells) + " |"
            return "\n".join(lines)
        i += 1
    return None


@lru_cache(maxsize=None)
def sources(root):
    """What the checks read from the sources, once: the commands served and their answers."""
    return check_commands.held(root), check_commands.answers(root)


def faults(dump, root, build, text):
    found = tables(text)
    served, answers = sources(root)
    return (check_settings.compare(dump, found) + check_commands.compare(served, found)
            + check_commands.answer_faults(answers, found)
            + check_commands.whole_row_faults(root, found)
            + check_tables.offline_faults(root, found, text) + check_tables.program_faults(root, build, found, text)
            + check_documents.compare(dump, found, document_samples(build))
            + check_documents.text_faults(dump, text))


@lru_cache(maxsize=None)
def document_samples(build):
    """The documents the services' tests kept (docs.document_samples); the
    tables of those documents fail the check when there are none."""
    folder = os.path.join(build, "tools", "doc-tables", "document-samples")
    return check_documents.load_samples(folder) if os.path.isdir(folder) else None


def mutations(doc_tables, root, build):
    dump = json.loads(subprocess.run([doc_tables], check=True, capture_output=True, text=True,
                                     timeout=60).stdout)
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        text = f.read()
    problems = []
    unchanged = faults(dump, root, build, text)
    if unchanged:
        problems.append(f"the README as it is fails its checks: {unchanged}")
    for kind, name, key, column, cell in CHANGES:
        what = f"the text: {cell!r}" if kind == "text" else f"{name} {key}: column {column + 1} as {cell!r}"
        mutated = changed(text, kind, name, key, column, cell)
        if mutated is None:
            problems.append(f"{what}: no such row in the README")
        elif not faults(dump, root, build, mutated):
            problems.append(f"{what}: not found by the checks")
    return problems


def sample_mutations(doc_tables, build):
    """A layout's card data published with a member its fields lack, or of
    another JSON type, fails the check of the samples against the fields;
    the samples as kept pass it."""
    dump = json.loads(subprocess.run([doc_tables], check=True, capture_output=True, text=True,
                                     timeout=60).stdout)
    samples = document_samples(build) or {}
    kept = samples.get("rivane", {}).get("card/data:UlvoDESv3")
    if not kept:
        return ["no UlvoDESv3 card data among the document samples"]
    problems = []
    if check_documents.sample_faults(dump, samples):
        problems.append(f"the samples as kept fail: {check_documents.sample_faults(dump, samples)}")
    for change in ({"state": {"passengerKind": 1}}, {"balance": "7"}):
        changed_samples = {"rivane": {"card/data:UlvoDESv3": [dict(kept[0], **change)]}}
        if not check_documents.sample_faults(dump, changed_samples):
            problems.append(f"card data published with {change} passes the check of the samples")
    return problems


def live_mutations(root, build):
    """Each example payload change fails scripts/check-readme against its
    service of the build (a copy of the README beside the original, so that
    its payload files are found), and the README as it is passes it."""
    problems = []
    script = os.path.join(root, "scripts", "check-readme")
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        text = f.read()
    limit = 600 * int(os.environ.get("ULVO_TEST_TIME_FACTOR", "1") or "1")
    for service, base, command, cell in LIVE_CHANGES:
        copy = tempfile.NamedTemporaryFile("w", suffix=".md", prefix=".readme-check.", dir=root, delete=False)
        # The check keeps its logs for a reader; here they go with the test.
        logs = tempfile.mkdtemp(prefix="readme-check-logs.")
        try:
            for variant in (text, changed(text, "topics", base, command, 1, cell)):
                if variant is None:
                    problems.append(f"{base} {command}: no such row in the README")
                    continue
                with open(copy.name, "w", encoding="utf-8") as f:
                    f.write(variant)
                done = subprocess.run([script, "--no-build", "--readme", copy.name, service], cwd=root,
                                      env=dict(os.environ, BUILD_DIR=build, TMPDIR=logs),
                                      capture_output=True, text=True, timeout=limit)
                if variant is text and done.returncode != 0:
                    problems.append(f"scripts/check-readme {service} fails on the README as it is: "
                                    f"{done.stdout[-2000:]}{done.stderr[-2000:]}")
                if variant is not text and done.returncode == 0:
                    problems.append(f"{base} {command}: the payload {cell} passes scripts/check-readme")
        finally:
            os.unlink(copy.name)
            shutil.rmtree(logs, ignore_errors=True)
    return problems


def free_port():
    """A port below the ephemeral range, held as the tests' ports are."""
    sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "support"))
    import test_ports  # pylint: disable=import-outside-toplevel
    return test_ports.take()


def broker(folder):
    """A private mosquitto on a free loopback port, ended after 300 s at the latest."""
    port = free_port()
    conf = os.path.join(folder, "mosquitto.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    proc = subprocess.Popen(["timeout", "300", "mosquitto", "-c", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic() + 60
    while time.monotonic() < end and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("the private broker did not start")


def topics_check(root):
    """check_topics.py, run from a folder other than the README's: passes
    with a row whose payload file is there; fails when it is missing, and
    when a row answered "none" names a command that no service serves
    (Savren, absent here, would have said nothing either way)."""
    problems = []
    folder = tempfile.mkdtemp(prefix="readme-check.")
    elsewhere = tempfile.mkdtemp(prefix="readme-cwd.")
    proc = None
    try:
        proc, port = broker(folder)
        readme = os.path.join(folder, "README.md")
        with open(readme, "w", encoding="utf-8") as f:
            f.write("<!-- topics ulvo/savren -->\n"
                    "| command | payload, e.g. | answer | QoS |\n|---|---|---|---|\n"
                    "| `restart` | empty | none | |\n"
                    "| `route/set` | `-f samples/route.json` | none | |\n")
        os.mkdir(os.path.join(folder, "samples"))
        route = os.path.join(folder, "samples", "route.json")
        with open(route, "w", encoding="utf-8") as f:
            f.write('{"lang1": "A", "lang2": "B"}')

        def run(name="README.md"):
            return subprocess.run([sys.executable, os.path.join(HERE, "check_topics.py"), str(port),
                                   os.path.join(folder, name)],
                                  cwd=elsewhere, capture_output=True, text=True, timeout=120)

        there = run()
        if there.returncode != 0:
            problems.append(f"check_topics.py failed with its payload file there: {there.stdout}{there.stderr}")
        os.remove(route)
        missing = run()
        if missing.returncode == 0 or "route.json" not in missing.stdout:
            problems.append(f"check_topics.py passed without its payload file: {missing.stdout}{missing.stderr}")
        with open(os.path.join(folder, "RENAMED.md"), "w", encoding="utf-8") as f:
            f.write("<!-- topics ulvo/savren -->\n"
                    "| command | payload, e.g. | answer | QoS |\n|---|---|---|---|\n"
                    "| `restarts` | empty | none | |\n")
        renamed = run("RENAMED.md")
        if renamed.returncode == 0 or "restarts" not in renamed.stdout:
            problems.append(f"check_topics.py passed a command no service serves: {renamed.stdout}{renamed.stderr}")
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait(timeout=30)
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(elsewhere, ignore_errors=True)
    return problems


def main():
    if len(sys.argv) != 4:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    doc_tables, root, build = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    problems = (mutations(doc_tables, root, build) + sample_mutations(doc_tables, build) + topics_check(root)
                + live_mutations(root, build))
    return report(problems, f"readme checks: {len(CHANGES) + len(LIVE_CHANGES)} changes tried, "
                            f"{len(problems)} problems")


if __name__ == "__main__":
    sys.exit(main())
