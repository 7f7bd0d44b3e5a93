#!/usr/bin/env python3
"""Sends every command of the README's topic tables to the running services
and checks that the answer comes where the table says, with its QoS and
retained flag, and that each documented error document has its keys.

usage: check_topics.py BROKER_PORT README.md [BASE ...]

Run by scripts/check-readme, which starts the broker and the services as
scripts/run does. Every mosquitto client it starts has a time limit. A
payload file ("-f FILE") is read from the README's folder. A command that no
command table of the sources holds (those this script is part of) fails
before anything is sent: a row whose
answer is "none" would pass unseen otherwise. Exits 1 naming each row whose
answer did not come as documented, and when the check meets an error of its
own (a payload file missing, a client that fails).
"""
import json
import os
import re
import subprocess
import sys
import threading
import time

from check_commands import held
from readme_tables import code, codes, tables

PORT = sys.argv[1]
# The machine's slowness, as the tests take it (a whole number, at least 1).
FACTOR = max(1, int(os.environ.get("ULVO_TEST_TIME_FACTOR", "1") or "1"))
# Seconds for an answer: a device command on a busy machine (the inspector's
# config/set restarts its log tools first). An answer ends the wait at once.
WAIT = 30.0 * FACTOR
QUIET = 1.5 * FACTOR  # seconds without an error for a command with no answer

# Rows the check does not send, and why (DEVELOPING.md lists them too).
NOT_SENT = {
    ("ulvo/tenvik", "power/reset"): "powers the board's peripherals off and on",
    ("ulvo/tenvik", "ota"): "needs a firmware image",
    ("ulvo/dovrel", "print/image"): "needs an image file on the machine",
    ("ulvo/tenvik", "lcd/store/file"): "needs a bitmap file on the machine",
    ("ulvo/vaduzided", "audio/play"): "needs a .wav file and a sound card",
    ("ulvo/rfid", "card/create"): "needs a blank card",
    ("ulvo/rfid", "sam/unlock"): "needs the SAM's unlock key",
    ("ulvo/rfid", "sam/<command>"): "stands for every SAM command",
}


class Recorder:
    """Every message under ulvo/# with the time it came."""

    def __init__(self):
        self.lock = threading.Lock()
        self.messages = []
        self.proc = subprocess.Popen(
            ["timeout", str(600 * FACTOR), "mosquitto_sub", "-h", "127.0.0.1", "-p", PORT, "-V", "mqttv5",
             "--retain-as-published", "-q", "2", "-t", "ulvo/#", "-F", "%t %q %r %x",
             # else its library ends the connection when a busy broker sends
             # more than 20 QoS 2 messages unfinished
             "-D", "connect", "receive-maximum", "65535"],
            stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            parts = line.rstrip("\n").split(" ")
            if len(parts) < 3:
                continue
            payload = bytes.fromhex(parts[3]) if len(parts) > 3 else b""
            with self.lock:
                self.messages.append((time.monotonic(), parts[0], int(parts[1]), parts[2] == "1", payload))

    def wait(self, topic, since, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            with self.lock:
                for m in self.messages:
                    if m[0] >= since and m[1] == topic:
                        return m
            time.sleep(0.05)
        return None

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def publish(topic, payload):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", PORT, "-q", "1", "-t", topic, "-m", payload],
                   check=True, timeout=10 * FACTOR)


def payload_of(cell, folder):
    # The examples name the vehicle's broker; the check's listens elsewhere.
    # "-f FILE" (as mosquitto_pub takes it): the file's text, FILE relative
    # to the README's folder.
    text = code(cell)
    if text is None:
        return ""
    if text.startswith("-f "):
        with open(os.path.join(folder, text[3:]), encoding="utf-8") as f:
            return f.read()
    if "127.0.0.1:1883" in text:
        # Sent as it stands it would move the service off this broker.
        print(f"check-readme: the example {text} names the vehicle's broker: sent with 127.0.0.1:{PORT}, "
              "this run's, in its place")
    return text.replace("127.0.0.1:1883", f"127.0.0.1:{PORT}")


def qos_of(cell):
    m = re.match(r"\s*([012])", cell)
    return (int(m.group(1)) if m else None), ("retained" in cell)


def check_base(base, rows, recorder, faults, counter, folder):
    sent = [(command, row) for row in rows for command in codes(row[0])]
    for row in rows:
        if not codes(row[0]) or len(row) < 4:
            faults.append(f"{base}: a row without a `command` or with fewer than 4 cells: {row}")
    for n, (command, row) in enumerate(sent):
        if (base, command) in NOT_SENT or len(row) < 4:
            continue
        payload = payload_of(row[1], folder)
        answers = codes(row[2])
        qos, retained = qos_of(row[3])
        plain = [a for a in answers if a != "error" and not a.startswith("response/")]
        counter.append(1)
        if any(a.startswith("response/") for a in answers):
            rid = f"readme{n}"
            since = time.monotonic()
            publish(f"{base}/{command}/request/{rid}", payload)
            m = recorder.wait(f"{base}/{command}/response/{rid}", since, WAIT)
            if m is None:
                faults.append(f"{base}/{command}/request/{rid}: no answer on {command}/response/{rid}")
            else:
                try:
                    done = json.loads(m[4]).get("completed")
                except (ValueError, AttributeError):
                    done = None
                # The example must work, unless the table says when it is refused.
                if done is not True and not ("refused" in row[2] and done is False):
                    faults.append(f"{base}/{command}/response/{rid}: completed {done}: {m[4][:200]!r}")
                # Without a plain answer the QoS is the response's.
                if not plain and qos is not None and m[2] != qos:
                    faults.append(f"{base}/{command}/response/{rid}: at QoS {m[2]}, documented '{row[3]}'")
        if plain or not answers or answers == ["error"]:
            since = time.monotonic()
            publish(f"{base}/{command}", payload)
            for topic in plain:
                m = recorder.wait(f"{base}/{topic}", since, WAIT)
                if m is None:
                    faults.append(f"{base}/{command}: no answer on {base}/{topic}")
                    continue
                if qos is not None and m[2] != qos:
                    faults.append(f"{base}/{command}: answer on {topic} at QoS {m[2]}, documented {qos}")
                if m[3] != retained:
                    faults.append(f"{base}/{command}: answer on {topic} retained={m[3]}, documented {retained}")
            if not plain:
                m = recorder.wait(f"{base}/error", since, QUIET)
                if m is not None:
                    faults.append(f"{base}/{command}: documented without an answer, got an error: {m[4][:200]!r}")


def check_errors(base, line, recorder, faults):
    # "<command> <key,key,...>": a payload that is not JSON sent to the
    # command is answered on <base>/error with exactly these keys.
    command, keys = line.split()
    since = time.monotonic()
    publish(f"{base}/{command}", "{")
    m = recorder.wait(f"{base}/error", since, WAIT)
    if m is None:
        faults.append(f"{base}/{command} with a payload that is not JSON: no answer on {base}/error")
        return
    try:
        document = json.loads(m[4])
    except ValueError:
        faults.append(f"{base}/error: not JSON: {m[4][:200]!r}")
        return
    if sorted(document) != sorted(keys.split(",")):
        faults.append(f"{base}/error: keys {sorted(document)}, documented {sorted(keys.split(','))}")


# The sources this check belongs to (tools/doc-tables/tests/ below them).
SOURCES = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def unserved(found, wanted):
    """The documented commands that no command table of the sources holds."""
    served = held(SOURCES)
    faults = []
    for (kind, base), rows in found.items():
        if kind != "topics" or (wanted and base not in wanted):
            continue
        for row in rows:
            for command in codes(row[0]):
                if command not in served.get(base, set()) and not (
                        base == "ulvo/tenvik" and command.endswith(("/get", "/set"))
                        and command.split("/")[0] + "/get" in served.get(base, set())):
                    faults.append(f"{base}/{command}: served by no command table of the sources")
    return faults


def guarded(faults, what, check, *args):
    """Runs one check; an error of its own is a fault, never a pass."""
    try:
        check(*args)
    except Exception as e:  # noqa: BLE001 - every error of the check fails it
        faults.append(f"{what}: the check failed: {type(e).__name__}: {e}")


def main():
    readme = os.path.abspath(sys.argv[2])
    folder = os.path.dirname(readme)
    with open(readme, encoding="utf-8") as f:
        found = tables(f.read())
    wanted = set(sys.argv[3:])
    faults = unserved(found, wanted)
    recorder = Recorder()
    time.sleep(1.0)  # the retained messages arrive first
    counter, threads = [], []
    for (kind, name), value in found.items():
        if wanted and name not in wanted:
            continue
        if kind == "topics":
            args = (check_base, name, value, recorder, faults, counter, folder)
        elif kind == "errors":
            args = (check_errors, name, value, recorder, faults)
        else:
            continue
        t = threading.Thread(target=guarded, args=(faults, name) + args)
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    recorder.stop()
    for fault in faults:
        print("FAIL", fault)
    print(f"topics: {len(counter)} commands sent, {len(faults)} not answered as documented")
    return 1 if faults or not counter else 0


if __name__ == "__main__":
    sys.exit(main())
