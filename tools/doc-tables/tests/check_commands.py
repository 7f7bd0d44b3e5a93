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
services), and Lotvar's published-topic settings. Tenvik's and Rivane's rows
are compared whole: the plain answer (or none), the request form and the
QoS and retained flag, from Rivane's table and its handlers, and from the
generic client's table of node verbs and its answer to a call for Tenvik.
A table that can no longer be read fails too.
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


def tenvik(root):
    """Tenvik's calls, and its tree's nodes with the verbs each serves: a
    node with a getter and a setter its get and set, a group its get."""
    board = os.path.join(root, "tenvik/mqtt/BoardMqttAdaptor.cpp")
    settings = os.path.join(root, "tenvik/mqtt/ConfigMqttAdaptor.cpp")
    calls = entries(board, r"&MqttAdaptor::")
    nodes = {n: ("get", "set") for n in entries(board, r"leaf\(")}
    for n in entries(board, r"LambdaTree\(", "Children root = {", "};"):
        nodes.setdefault(n, ("get",))
    # The settings node: its getter and setter are the adaptor's own.
    for n in entries(settings, r"LambdaTree\(\[this\] \{ return lambdaTreeUpdate\(\); \},\s*\[this\]"):
        nodes[n] = ("get", "set")
    return calls, nodes


def tenvik_kept(root):
    """{node: QoS} of the nodes Tenvik keeps retained: those it publishes
    with Retained::Yes itself or through its adaptor's publishNode. The
    generic client publishes every answer on such a node retained, at that
    QoS."""
    kept = {}
    for name in ("BoardMqttAdaptor.cpp", "ConfigMqttAdaptor.cpp"):
        text = open(os.path.join(root, "tenvik/mqtt", name), encoding="utf-8").read()
        own = re.search(r"::publishNode\(const std::string& path\)\s*\{[^}]*publishLambdaTreeNode\(path, "
                        r"MQTT::Retained::Yes, MQTT::QoS::(\w+)\)", text)
        if own:
            kept.update({n: CLIENT_QOS[f"QoS::{own.group(1)}"] for n in re.findall(r'publishNode\("([\w/]+)"\)', text)})
        kept.update({n: CLIENT_QOS[f"QoS::{q}"] for n, q in re.findall(
            r'publishLambdaTreeNode\("([\w/]+)", MQTT::Retained::Yes, MQTT::QoS::(\w+)\)', text)})
    return kept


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
    calls, nodes = tenvik(root)
    found["ulvo/tenvik"] = calls | {f"{n}/{v}" for n, verbs in nodes.items() for v in verbs}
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
# (with free, "Result name(params)" too) up to its closing brace at the start
# of a line.
FUNCTION = re.compile(r"^[\w:<>&* ]*?\b\w+::(\w+)\(([^)]*)\)[^;{]*\n\{\n(.*?)^\}", re.M | re.S)
FREE_FUNCTION = re.compile(r"^\w[\w:<>&* ]*?\b(\w+)\(([^)]*)\)[^;{]*\n\{\n(.*?)^\}", re.M | re.S)
# A member function defined on one line of a class in a header.
INLINE_FUNCTION = re.compile(r"^\s+\w[\w:<>&* ]*?\b(\w+)\(([^)]*)\)\s*(?:const\s*)?\{(.*)\}\s*$", re.M)
CALL = re.compile(r"\b(\w+)\(")
# What a function publishes, by the way it makes the message:
# Message{topic, payload, qos, retained} (also as a named variable's
# initialiser); {.topic = ..., .qos = ..., .retained = ...} with the
# defaults QoS 0, not retained; message(topic, payload[, retained])
# at QoS 0; publish(topic, payload, qos, retained); and the generic client's
# Message(topic, payload, Retained::..., QoS::...). The topic is a text, or
# a call's response topic.
FORMS = [
    (re.compile(r'\bMessage(?: \w+)?\{'), "message"),
    (re.compile(r'\{(?=\s*\.topic\s*=)'), "designated"),
    (re.compile(r'\bmessage\('), "short"),
    (re.compile(r'\bpublish\('), "publish"),
    (re.compile(r'\bMessage\('), "client"),
]
TOPIC = re.compile(r'"([\w/<>]+)"')
RESPONSE = re.compile(r"\bresponseTopic\(|\bkResponse\b|/response/\"|^response$")
CLIENT_QOS = {"QoS::AtMostOnce": 0, "QoS::AtLeastOnce": 1, "QoS::ExactlyOnce": 2}
# The generic client answers a call at the QoS the request reached it with.
REQUEST_QOS = re.compile(r"^(?:message|request)\.qos$")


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


def functions(paths, free=False):
    """name: [(parameter names, body)] of every function the files define
    (a header's: those defined on one line of its class)."""
    out = {}
    for path in paths:
        text = open(path, encoding="utf-8").read()
        form = INLINE_FUNCTION if path.endswith(".h") else FREE_FUNCTION if free else FUNCTION
        for m in form.finditer(text):
            params = [p.split("=")[0].strip().split()[-1].lstrip("&*") if p.strip() else ""
                      for p in m.group(2).split(",")]
            out.setdefault(m.group(1), []).append((params, m.group(3)))
    return out


def flags(kind, args):
    """(qos, retained) of a message made in that form, or None where the
    source does not say them; qos "request" for the request's own."""
    if kind == "short":
        qos, retained = "0", (args[2] if len(args) > 2 else "false")
    elif kind == "client":
        retained = next(("true" if a.endswith("Retained::Yes") else "false"
                         for a in args[2:] if a.endswith(("Retained::Yes", "Retained::No"))), "")
        qos = next((str(CLIENT_QOS[a.split("MQTT::")[-1]]) for a in args[2:] if a.split("MQTT::")[-1] in CLIENT_QOS),
                   next(("request" for a in args[2:] if REQUEST_QOS.match(a)), ""))
    else:
        qos, retained = (args[2:4] + ["", ""])[:2]
    if (qos.isdigit() or qos == "request") and retained in ("true", "false"):
        return (int(qos) if qos.isdigit() else qos), retained == "true"
    return None


def publications(name, table, given=None, seen=()):
    """{topic: (qos, retained)} that the function publishes, itself or
    through the functions it calls; a topic, QoS or flag passed as an
    argument is taken from the call."""
    found = {}
    if name in seen or name not in table:
        return found
    for params, body in table[name]:
        bound = dict(zip(params, given or []))
        for form, kind in FORMS:
            for m in form.finditer(body):
                args = [bound.get(a, a) for a in arguments(body, m.end() - 1)]
                if kind == "designated":
                    named = dict(a.lstrip(".").split("=", 1) for a in args if a.startswith(".") and "=" in a)
                    named = {k.strip(): v.strip() for k, v in named.items()}
                    args = [named.get("topic", ""), named.get("payload", ""), named.get("qos", "0"),
                            named.get("retained", "false")]
                topic = TOPIC.fullmatch(args[0]) if args else None
                topic = topic.group(1) if topic else "response/<id>" if args and RESPONSE.search(args[0]) else None
                published = flags(kind, args) if topic else None
                if published:
                    found[topic] = published
        for m in CALL.finditer(body):
            callee = m.group(1)
            if callee in table and callee != name:
                args = [bound.get(a, a) for a in arguments(body, m.end() - 1)]
                for topic, published in publications(callee, table, args, seen + (name,)).items():
                    found.setdefault(topic, published)
    return found


def answers(root):
    """{base: {command: {topic: (qos, retained)}}} where the sources say it."""
    j = lambda p: os.path.join(root, p)
    services = {
        "ulvo/dovrel": (["dovrel/src/API/MQTT/Service.cpp"], r"command\(&Service::(\w+)"),
        "ulvo/savren": (["savren/API/MQTT/Service.cpp"], r"command\(&Service::(\w+)"),
        "ulvo/vaduzided": (["vaduzided/src/Manager.cpp", "vaduzided/src/Manager.h"],
                           r"(?:command|call|quick)\(&Manager::(\w+)"),
        "ulvo/network": (["ostrel/Engine.cpp", "ostrel/EngineConnections.cpp", "ostrel/IPC.cpp"],
                         r"&Engine::(\w+)"),
    }
    out = {}
    for base, (paths, handler) in services.items():
        texts = [open(j(p), encoding="utf-8").read() for p in paths]
        table = functions([j(p) for p in paths])
        out[base] = {}
        # Every command, those that publish nothing too; a command's plain
        # and request-form entries together.
        for command, name in re.findall(r'\{\s*"([a-z][a-zA-Z/+]*)"(?:\s*\+\s*calls)?\s*,\s*' + handler, texts[0]):
            out[base].setdefault(command, {}).update(publications(name, table))
    # Lotvar: a get or set answers on the published topic of its name.
    text = open(j("lotvar/Defaults.cpp"), encoding="utf-8").read()
    for section, base in (("GpsPublished[] = {", "ulvo/gps"), ("LocationPublished[] = {", "ulvo/location")):
        part = text[text.index(section):]
        part = part[:part.index("};")]
        rows = re.findall(r'\{"(\w+)", "ulvo/[a-z]+/([a-z/]+)", (\d), (true|false)\}', part)
        out[base] = {f"{topic}/{verb}": {topic: (int(qos), retain == "true")}
                     for _, topic, qos, retain in rows for verb in ("get", "set")}
    # Its request form: the commands each half subscribes to with it, each
    # answered as every response of its sources is published.
    response = lotvar_response(root)
    for base, commands in lotvar_requests(root).items():
        for command in commands:
            out[base].setdefault(command, {})["response/<id>"] = response
    return out


def lotvar_response(root):
    """(qos, retained) of Lotvar's responses: every publish(..., <...>/response/<id>, qos, retain)
    of its sources, which must agree; None when they do not or none is read."""
    found = set()
    for path in ("lotvar/LotvarPrivate.cpp", "lotvar/location/LocationInputs.cpp",
                 "lotvar/location/LocationManagerPrivate.cpp", "lotvar/manager/MqttClient.cpp"):
        text = open(os.path.join(root, path), encoding="utf-8").read()
        found |= {(int(q), r == "true") for q, r in re.findall(
            r'publish\([^;]*?(?:"/response/"[^;]*?|\bresponse),\s*(\d),\s*(true|false)\)', text, re.S)}
    return found.pop() if len(found) == 1 else None


def lotvar_requests(root):
    """{base: commands} that Lotvar serves in the request form: the GPS
    half's subscribed with it, every command of the location half."""
    text = open(os.path.join(root, "lotvar/LotvarPrivate.cpp"), encoding="utf-8").read()
    gps = re.search(r'for \(const char\* command :\s*\{([^}]*)\}\)\s*subscribe\(command, true\)', text)
    loc = re.search(r'Commands\[\] = \{([^}]*)\}', open(
        os.path.join(root, "lotvar/location/LocationManagerPrivate.cpp"), encoding="utf-8").read())
    names = lambda m: re.findall(r'"(\w+)"', m.group(1)) if m else []
    return {"ulvo/gps": lotvar(root, "GpsSubscribed", names(gps)),
            "ulvo/location": lotvar(root, "LocationSubscribed", names(loc))}


def rivane(root):
    """{command: (plain, response)} of Rivane's table: what the handler of
    each entry publishes in the plain form (None where the entry serves no
    plain form), and the (qos, retained) of its request form's answer (None
    where it serves none)."""
    j = lambda p: os.path.join(root, p)
    text = open(j("rivane/MQTTService.cpp"), encoding="utf-8").read()
    table = functions([j("rivane/MQTTService.cpp")])
    table.update(functions([j("rivane/MQTTMessage.cpp")], free=True))
    out = {}
    for name, handler, form in re.findall(r'\{"([a-z][\w/+]*)", &Service::(\w+), (Plain|Call|Both)\b', text):
        published = publications(handler, table)
        plain = {t: f for t, f in published.items() if t not in ("error", "response/<id>")}
        out["sam/<command>" if name == "sam/+" else name] = (
            None if form == "Call" else plain,
            None if form == "Plain" else published.get("response/<id>", "unread"))
    return out


def tenvik_answers(root):
    """The same for Tenvik: a node's verb answers on the node (the generic
    client's table of verbs), a call only in the request form, each request
    answered as the client answers every call."""
    j = lambda p: os.path.join(root, "lib/Vestra/src/MQTT", p)
    table = functions([j("Client.cpp"), j("ClientTree.cpp"), j("ClientRpc.cpp")])
    verbs = dict((suffix, command) for suffix, command in re.findall(
        r'\{LambdaTree::\w+, "(\w+)", &Client::(\w+), &Client::\w+\}',
        open(j("ClientTree.cpp"), encoding="utf-8").read()))
    response = publications("handleReceivedRpcRequest", table).get("response/<id>", "unread")
    # The answer goes at the QoS the request reached the client with: at
    # most the QoS the client subscribes to requests with.
    rpc = re.search(r"Client::subscribeRpc\(.*?connection\(\)\.subscribe\([^;]*, (\d)\)", open(
        j("ClientRpc.cpp"), encoding="utf-8").read(), re.S)
    if response != "unread" and response[0] == "request" and rpc and rpc.group(1) == "0":
        response = (0, response[1])
    calls, nodes = tenvik(root)
    kept = tenvik_kept(root)
    out = {c: (None, response) for c in calls}
    for node, served in nodes.items():
        for verb in served:
            published = publications(verbs.get(verb, ""), table, ['"<node>"'])
            answered = {t: f for t, f in published.items() if t == "<node>"}
            out[f"{node}/{verb}"] = ({node: (kept[node], True) if node in kept else f
                                      for f in answered.values()}, response)
            out[f"{node}/*/{verb}"] = ({node: f for f in answered.values()}, response)
    return out


def qos_text(published):
    return "" if published is None else (
        "the request's" if published[0] == "request" else f"{published[0]}{', retained' if published[1] else ''}")


def row_faults(base, commands, rows):
    """Every column of each row against what the program serves: the plain
    answer's topics ("none": only a failure), `response/<id>` exactly where a
    request form is served, and the QoS and retained flag of the plain answer
    (of the response where there is none; empty where nothing answers)."""
    faults = []
    if not commands or "unread" in (r for _, r in commands.values()):
        return [f"{base}: no answer read from its sources (has their form changed?)"]
    for row in rows:
        if len(row) < 4:
            continue
        answer = codes(row[2])
        plain = {a for a in answer if a != "error" and not a.startswith("response/")}
        for command in codes(row[0]):
            served = commands.get(command)
            verb = command.rsplit("/", 1)[-1]
            # A node's members are answered as it is, but never kept retained.
            top = commands.get(f"{command.split('/')[0]}/*/{verb}") or commands.get(f"{command.split('/')[0]}/{verb}")
            if served is None and top is not None and top[0] is not None:
                # A member of a node (audio/mute/set) answers on itself, as the node does.
                served = ({command[:-len(verb) - 1]: f for f in top[0].values()}, top[1])
            if served is None:
                continue
            node, response = served
            what = f"{base}/{command}"
            if node is None and (plain or "none" in row[2]):
                faults.append(f"{what}: documented with a plain answer, the program serves only the request form")
            if node is not None and plain != set(node):
                faults.append(f"{what}: answer documented as '{row[2]}', the program publishes "
                              f"{', '.join(sorted(node)) or 'none'}")
            if node is not None and not node and "none" not in row[2]:
                faults.append(f"{what}: answer documented as '{row[2]}', the program answers none")
            if ("response/<id>" in answer) != (response is not None):
                faults.append(f"{what}: `response/<id>` documented {'with' if 'response/<id>' in answer else 'without'} "
                              f"it, the program serves {'a' if response is not None else 'no'} request form")
            shown = {node[t] for t in plain if node and t in node} or ({response} if response else set())
            wanted = {qos_text(p) for p in shown} or {""}
            if row[3].strip() not in wanted:
                faults.append(f"{what}: QoS documented as '{row[3]}', the program answers at "
                              f"{' or '.join(sorted(wanted)) or 'none'}")
    return faults


def whole_row_faults(root, documented):
    """Tenvik's and Rivane's rows, every column."""
    faults = []
    for base, commands in (("ulvo/tenvik", tenvik_answers(root)), ("ulvo/rfid", rivane(root))):
        faults += row_faults(base, commands, documented.get(("topics", base), []))
    return faults


def answer_faults(found, documented):
    """A row whose answer topic, request form, QoS or retained flag is not
    what the program publishes for that command: each plain answer
    documented is published, a row without one has a handler that publishes
    none, `response/<id>` is documented exactly where the handler answers a
    request, and the QoS column is the plain answer's (the response's where
    there is none; empty where nothing answers)."""
    faults = []
    for base, commands in sorted(found.items()):
        if not any(commands.values()):
            faults.append(f"{base}: no answer read from its sources (has their form changed?)")
            continue
        for row in documented.get(("topics", base), []):
            if len(row) < 4:
                continue
            answer = codes(row[2])
            plain = [a for a in answer if a != "error" and not a.startswith("response/")]
            m = re.match(r"\s*([012])", row[3])
            for command in codes(row[0]):
                published = commands.get(command)
                if published is None:
                    continue
                what = f"{base}/{command}"
                served = sorted(t for t in published if t not in ("error", "response/<id>"))
                if not plain and served:
                    faults.append(f"{what}: documented without a plain answer, the program publishes on "
                                  f"{', '.join(served)}")
                if ("response/<id>" in answer) != ("response/<id>" in published):
                    faults.append(f"{what}: `response/<id>` documented {'with' if 'response/<id>' in answer else 'without'}"
                                  f" it, the program {'answers' if 'response/<id>' in published else 'does not answer'}"
                                  " a request")
                for topic in plain:
                    if topic not in published:
                        faults.append(f"{what}: answer documented on {topic}, the program publishes on "
                                      f"{', '.join(served) or 'none'}")
                        continue
                    qos, retained = published[topic]
                    if m is None or int(m.group(1)) != qos or ("retained" in row[3]) != retained:
                        faults.append(f"{what}: answer on {topic} documented as '{row[3]}', "
                                      f"the program publishes it at QoS {qos}{', retained' if retained else ''}")
                if not plain and published.get("response/<id>", 0) is not None:
                    wanted = qos_text(published.get("response/<id>"))
                    if row[3].strip() != wanted:
                        faults.append(f"{what}: QoS documented as '{row[3]}', the program answers "
                                      f"{'at ' + wanted if wanted else 'nothing'}")
    return faults


def main():
    found = held(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as f:
        documented = tables(f.read())
    faults = (compare(found, documented) + answer_faults(answers(sys.argv[1]), documented)
              + whole_row_faults(sys.argv[1], documented))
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
