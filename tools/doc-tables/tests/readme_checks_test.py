#!/usr/bin/env python3
"""The README's checks find what they exist to find.

usage: readme_checks_test.py DOC_TABLES SOURCE_DIR

Applies single changes to a copy of the README, one at a time (a default, a
range, a command, an answer topic and a QoS of each family of services, the
request form of Tenvik and Rivane), and shows that the settings or the topic
check finds each one and nothing in the unchanged copy. Then shows that check_topics.py, against a private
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

import check_commands
import check_settings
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
    ("settings", "ostrel", "*/id", 2, "`Ethernet`, `WiFi`, `Broadband`"),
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
    ("topics", "ulvo/tenvik", "status/get", 3, "0, retained"),
    ("topics", "ulvo/tenvik", "ota", 3, "1"),
    ("topics", "ulvo/rfid", "info/get", 3, "1, retained"),
    ("topics", "ulvo/rfid", "beep/valid", 3, "0"),
]


def changed(text, kind, name, key, column, cell):
    """The README with one cell of one row replaced; None when the row is not found."""
    lines = text.split("\n")
    i = lines.index(f"<!-- {kind} {name} -->") + 1 if f"<!-- {kind} {name} -->" in lines else len(lines)
    while i < len(lines) and not lines[i].startswith("|"):
        i += 1
    while i < len(lines) and lines[i].startswith("|"):
        cells = [c.strip() for c in lines[i].strip()[1:-1].split(" | ")]
        if code(cells[0]) == key:
            cells[column] = cell
            lines[i] = "| " + " | ".join(cells) + " |"
            return "\n".join(lines)
        i += 1
    return None


def faults(dump, root, text):
    found = tables(text)
    served = check_commands.held(root)
    return (check_settings.compare(dump, found) + check_commands.compare(served, found)
            + check_commands.answer_faults(check_commands.answers(root), found)
            + check_commands.whole_row_faults(root, found))


def mutations(doc_tables, root):
    dump = json.loads(subprocess.run([doc_tables], check=True, capture_output=True, text=True,
                                     timeout=60).stdout)
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        text = f.read()
    problems = []
    unchanged = faults(dump, root, text)
    if unchanged:
        problems.append(f"the README as it is fails its checks: {unchanged}")
    for kind, name, key, column, cell in CHANGES:
        what = f"{name} {key}: column {column + 1} as {cell!r}"
        mutated = changed(text, kind, name, key, column, cell)
        if mutated is None:
            problems.append(f"{what}: no such row in the README")
        elif not faults(dump, root, mutated):
            problems.append(f"{what}: not found by the checks")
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
    problems = mutations(sys.argv[1], sys.argv[2]) + topics_check(sys.argv[2])
    return report(problems, f"readme checks: {len(CHANGES)} changes tried, {len(problems)} problems")


if __name__ == "__main__":
    sys.exit(main())
