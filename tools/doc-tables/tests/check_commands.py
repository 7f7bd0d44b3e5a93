#!/usr/bin/env python3
"""Compares the commands of the README's topic tables with the command
tables in the services' sources.

usage: check_commands.py SOURCE_DIR README.md

Each service keeps its commands in one table (a static map from topic to
handler); this reads the names from those tables and fails, naming them,
for every command the README leaves out and every documented command that
no table holds. A table that can no longer be read fails too.
"""
import os
import re
import sys

from readme_tables import codes, tables

# One entry of a command table: {"name", handler...} (the inspector adds
# `+ calls` for a request form of the same name).
ENTRY = r'\{\s*"([a-z][a-zA-Z/+]*)"(?:\s*\+\s*calls)?\s*,\s*(?:KINDS)'


def entries(path, kinds, start=None, end=None):
    text = open(path, encoding="utf-8").read()
    if start:
        text = text[text.index(start):]
    if end:
        text = text[:text.index(end)]
    return set(re.findall(ENTRY.replace("KINDS", kinds), text))


def lotvar(root, section, names):
    """Lotvar's command topics: the defaults of the subscribed-topic settings."""
    text = open(os.path.join(root, "lotvar/Defaults.cpp"), encoding="utf-8").read()
    table = dict(re.findall(r'\{"(\w+)", "ulvo/[a-z]+/([a-z/]+)", \d\}', text[text.index(section):]))
    return {table[n] for n in names}


def held(root):
    j = lambda p: os.path.join(root, p)
    found = {
        "ulvo/dovrel": entries(j("dovrel/src/API/MQTT/Service.cpp"), "command", "Commands table = {", "};"),
        "ulvo/savren": entries(j("savren/API/MQTT/Service.cpp"), "command", "Commands table = {", "};"),
        "ulvo/vaduzided": entries(j("vaduzided/src/Manager.cpp"), "command|call|quick"),
        "ulvo/rfid": {"sam/<command>" if n == "sam/+" else n
                      for n in entries(j("rivane/MQTTService.cpp"), r"&Service::")},
        "ulvo/network": entries(j("ostrel/Engine.cpp"), r"&Engine::"),
    }
    # Tenvik: the calls, and each node of its tree with its get (and set).
    calls = entries(j("tenvik/mqtt/BoardMqttAdaptor.cpp"), r"&MqttAdaptor::")
    nodes = entries(j("tenvik/mqtt/BoardMqttAdaptor.cpp"), r"leaf\(")
    trees = entries(j("tenvik/mqtt/BoardMqttAdaptor.cpp"), r"LambdaTree\(", "Children root = {", "};") | {"config"}
    found["ulvo/tenvik"] = (calls | {f"{n}/{v}" for n in nodes for v in ("get", "set")}
                            | {f"{n}/get" for n in trees} | {"config/set"})
    gps = re.search(r'for \(const char\* command :\s*\{([^}]*)\}\)\s*subscribe\(command, true\)',
                    open(j("lotvar/LotvarPrivate.cpp"), encoding="utf-8").read())
    sims = re.search(r'\{("simEnable"[^}]*)\}\)\s*subscribe\(command, false\)',
                     open(j("lotvar/LotvarPrivate.cpp"), encoding="utf-8").read())
    loc = re.search(r'Commands\[\] = \{([^}]*)\}',
                    open(j("lotvar/location/LocationManagerPrivate.cpp"), encoding="utf-8").read())
    names = lambda m: re.findall(r'"(\w+)"', m.group(1))
    found["ulvo/gps"] = lotvar(root, "GpsSubscribed", names(gps) + names(sims))
    found["ulvo/location"] = lotvar(root, "LocationSubscribed", names(loc))
    return found


def main():
    found = held(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as f:
        documented = tables(f.read())
    faults = []
    for base, commands in sorted(found.items()):
        if not commands:
            faults.append(f"{base}: no command read from its sources (has the table's form changed?)")
            continue
        rows = documented.get(("topics", base), [])
        doc = {c for row in rows for c in codes(row[0])}
        # Tenvik serves every member of a node too (status/device/temperature/get):
        # the README names some as examples.
        if base == "ulvo/tenvik":
            doc = {c for c in doc if not (c.count("/") > 1 and c.rsplit("/", 1)[1] in ("get", "set")
                                          and c.split("/")[0] + "/get" in commands)}
        for c in sorted(commands - doc):
            faults.append(f"{base}/{c}: served by the program, missing from the README's table")
        for c in sorted(doc - commands):
            faults.append(f"{base}/{c}: in the README's table, served by no table of the program")
    for fault in faults:
        print("FAIL", fault)
    print(f"topic tables: {len(faults)} differences")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
