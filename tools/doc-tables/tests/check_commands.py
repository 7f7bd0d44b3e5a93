#!/usr/bin/env python3
"""Compares the commands of the README's topic tables with the command
tables in the services' sources.

usage: check_commands.py SOURCE_DIR README.md

Each service keeps its commands in one table (a static map from topic to
handler); this reads the names from those tables and fails, naming them,
for every command the README leaves out and every documented command that
no table holds. Where the sources say it, a row's answer topic, QoS and
retained flag are compared too: what the handler publishes, followed through
the functions it calls (the printer, screen, inspector and network
services), and Lotvar's published-topic settings. A table that can no
longer be read fails too.
"""
import os
import re
import sys

from readme_tables import codes, report, tables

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


# A function definition of a service's sources: "Result Class::name(params)"
# up to its closing brace at the start of a line.
FUNCTION = re.compile(r"^[\w:<>&* ]*?\b\w+::(\w+)\(([^)]*)\)[^;{]*\n\{\n(.*?)^\}", re.M | re.S)
CALL = re.compile(r"\b(\w+)\(")
# What a function publishes: Message{"topic", payload, qos, retained},
# message("topic", payload[, retained]) at QoS 0, publish("topic", payload, qos, retained).
FORMS = [
    (re.compile(r'Message\{"([\w/]+)",'), "message"),
    (re.compile(r'\bmessage\("([\w/]+)",'), "short"),
    (re.compile(r'\bpublish\("([\w/]+)",'), "publish"),
]


def arguments(text, start):
    """The top-level arguments of the call or braces opening at text[start]."""
    close = {"(": ")", "{": "}"}[text[start]]
    depth, args, piece, i = 0, [], "", start + 1
    while i < len(text):
        ch = text[i]
        if ch in "({[":
            depth += 1
        elif ch in ")}]":
            if depth == 0 and ch == close:
                args.append(piece.strip())
                return args
            depth -= 1
        elif ch == '"':
            end = text.index('"', i + 1)
            piece += text[i:end + 1]
            i = end + 1
            continue
        elif ch == "," and depth == 0:
            args.append(piece.strip())
            piece = ""
            i += 1
            continue
        piece += ch
        i += 1
    return args


def functions(paths):
    """name: [(parameter names, body)] of every function the files define."""
    out = {}
    for path in paths:
        text = open(path, encoding="utf-8").read()
        for m in FUNCTION.finditer(text):
            params = [p.strip().split()[-1].lstrip("&*") if p.strip() else "" for p in m.group(2).split(",")]
            out.setdefault(m.group(1), []).append((params, m.group(3)))
    return out


def publications(name, table, given=None, seen=()):
    """{topic: (qos, retained)} that the function publishes, itself or
    through the functions it calls; a QoS or flag passed as an argument is
    taken from the call."""
    found = {}
    if name in seen or name not in table:
        return found
    for params, body in table[name]:
        bound = dict(zip(params, given or []))
        for form, kind in FORMS:
            for m in form.finditer(body):
                opening = m.end() - len(m.group(0)) + m.group(0).index("{" if kind == "message" else "(")
                args = [bound.get(a, a) for a in arguments(body, opening)]
                if kind == "short":
                    qos, retained = "0", (args[2] if len(args) > 2 else "false")
                else:
                    qos, retained = (args[2:4] + ["", ""])[:2]
                if qos.isdigit() and retained in ("true", "false"):
                    found[m.group(1)] = (int(qos), retained == "true")
        for m in CALL.finditer(body):
            callee = m.group(1)
            if callee in table and callee != name:
                args = [bound.get(a, a) for a in arguments(body, m.end() - 1)]
                for topic, flags in publications(callee, table, args, seen + (name,)).items():
                    found.setdefault(topic, flags)
    return found


def answers(root):
    """{base: {command: {topic: (qos, retained)}}} where the sources say it."""
    j = lambda p: os.path.join(root, p)
    services = {
        "ulvo/dovrel": (["dovrel/src/API/MQTT/Service.cpp"], r"command\(&Service::(\w+)"),
        "ulvo/savren": (["savren/API/MQTT/Service.cpp"], r"command\(&Service::(\w+)"),
        "ulvo/vaduzided": (["vaduzided/src/Manager.cpp"], r"(?:command|call|quick)\(&Manager::(\w+)"),
        "ulvo/network": (["ostrel/Engine.cpp", "ostrel/IPC.cpp"], r"&Engine::(\w+)"),
    }
    out = {}
    for base, (paths, handler) in services.items():
        texts = [open(j(p), encoding="utf-8").read() for p in paths]
        table = functions([j(p) for p in paths])
        out[base] = {}
        for command, name in re.findall(r'\{\s*"([a-z][a-zA-Z/+]*)"(?:\s*\+\s*calls)?\s*,\s*' + handler, texts[0]):
            published = publications(name, table)
            if published:
                out[base][command] = published
    # Lotvar: a get or set answers on the published topic of its name.
    text = open(j("lotvar/Defaults.cpp"), encoding="utf-8").read()
    for section, base in (("GpsPublished[] = {", "ulvo/gps"), ("LocationPublished[] = {", "ulvo/location")):
        part = text[text.index(section):]
        part = part[:part.index("};")]
        rows = re.findall(r'\{"(\w+)", "ulvo/[a-z]+/([a-z/]+)", (\d), (true|false)\}', part)
        out[base] = {f"{topic}/{verb}": {topic: (int(qos), retain == "true")}
                     for _, topic, qos, retain in rows for verb in ("get", "set")}
    return out


def answer_faults(found, documented):
    """A row whose answer topic, QoS or retained flag is not what the
    program publishes for that command."""
    faults = []
    for base, commands in sorted(found.items()):
        if not commands:
            faults.append(f"{base}: no answer read from its sources (has their form changed?)")
            continue
        for row in documented.get(("topics", base), []):
            if len(row) < 4:
                continue
            plain = [a for a in codes(row[2]) if a != "error" and not a.startswith("response/")]
            m = re.match(r"\s*([012])", row[3])
            for command in codes(row[0]):
                published = commands.get(command)
                if not published or not plain:
                    continue
                for topic in plain:
                    if topic not in published:
                        faults.append(f"{base}/{command}: answer documented on {topic}, "
                                      f"the program publishes on {', '.join(sorted(published))}")
                        continue
                    qos, retained = published[topic]
                    if m is None or int(m.group(1)) != qos or ("retained" in row[3]) != retained:
                        faults.append(f"{base}/{command}: answer on {topic} documented as '{row[3]}', "
                                      f"the program publishes it at QoS {qos}{', retained' if retained else ''}")
    return faults


def main():
    found = held(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as f:
        documented = tables(f.read())
    faults = compare(found, documented) + answer_faults(answers(sys.argv[1]), documented)
    return report(faults, f"topic tables: {len(faults)} differences")


def compare(found, documented):
    """Commands served but not documented, or documented but not served."""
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
    return faults


if __name__ == "__main__":
    sys.exit(main())
