"""Plays a drive's NMEA file as the GPS half's messages on a broker.

    replay_fixes.py NMEA --port P [--host H] [--speed X] [--legacy]
                    [--prefix ulvo/gps] [--skip N]

Publishes PREFIX/info once ({"device": {...}}), PREFIX/status with fix 1,
then one PREFIX/data message per valid RMC sentence ("A"), paced by the
sentences' own times divided by SPEED. An RMC sentence with status "V"
(no fix) opens a gap: PREFIX/status with fix 0 once, and fix 1 again at the
next valid sentence. With --legacy the fix and status take the older form
({"data": ..., "version": 1}). Prints "done" when the file is played.
"""
import argparse
import datetime
import json
import sys
import time

import paho.mqtt.client as mqtt

KNOTS = 1.9438445


def checksum_ok(line):
    if not line.startswith("$") or "*" not in line:
        return False
    body, _, tail = line[1:].partition("*")
    value = 0
    for c in body:
        value ^= ord(c)
    return tail[:2].upper() == "%02X" % value


def degrees(text, hemisphere, width):
    if not text:
        return None
    value = float(text[:width]) + float(text[width:]) / 60
    return -value if hemisphere in ("S", "W") else value


def rmc_fixes(path):
    """(time, valid, fields) for every RMC sentence in file order."""
    for line in open(path, encoding="ascii", errors="replace"):
        line = line.strip()
        if not checksum_ok(line):
            continue
        f = line[1:].split("*")[0].split(",")
        if len(f) < 10 or not f[0].endswith("RMC"):
            continue
        when = datetime.datetime.strptime(f[9] + f[1].split(".")[0], "%d%m%y%H%M%S")
        when = when.replace(tzinfo=datetime.timezone.utc)
        if "." in f[1]:
            when += datetime.timedelta(seconds=float("0." + f[1].split(".")[1]))
        yield when, f[2] == "A", f


def fix_message(when, f):
    text = lambda v: None if v is None else "%.6f" % v
    course = float(f[8]) if f[8] else None
    speed = float(f[7]) / KNOTS if f[7] else None
    return {
        "gps": True,
        "timestamp": when.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (when.microsecond // 1000),
        "latitude": text(degrees(f[3], f[4], 2)),
        "longitude": text(degrees(f[5], f[6], 3)),
        "altitude": None,
        "direction": text(course),
        "groundSpeed": text(speed),
        "verticalSpeed": None,
        "magneticVariation": None,
        "verticalAccuracy": None,
        "horizontalAccuracy": None,
    }


def status_message(fix, legacy):
    if legacy:
        return {"data": {"status": {"device": "ok", "hasFix": bool(fix), "hasAssisted": False, "manager": "ok"},
                         "simulation": None}, "version": 1}
    return {"device": {"error": None, "fix": fix, "satellites": None, "state": 2}, "service": True,
            "simulation": None}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("nmea")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--speed", type=float, default=1.0)
    p.add_argument("--legacy", action="store_true")
    p.add_argument("--prefix", default="ulvo/gps")
    p.add_argument("--skip", type=int, default=0, help="sentences left out at the start")
    args = p.parse_args()
    if args.host not in ("127.0.0.1", "localhost", "::1"):
        sys.exit("replay_fixes: loopback brokers only")

    client = mqtt.Client(client_id="replay-fixes-%d" % time.time_ns())
    client.connect(args.host, args.port)
    client.loop_start()

    def send(topic, payload):
        client.publish(args.prefix + "/" + topic, json.dumps(payload), qos=1).wait_for_publish()

    send("info", {"device": {"model": "replay", "file": args.nmea}})
    send("status", status_message(1, args.legacy))
    previous = None
    in_gap = False
    for n, (when, valid, f) in enumerate(rmc_fixes(args.nmea)):
        if n < args.skip:
            continue
        if previous is not None:
            time.sleep(max(0.0, (when - previous).total_seconds()) / args.speed)
        previous = when
        if not valid:
            if not in_gap:
                send("status", status_message(0, args.legacy))
                in_gap = True
            continue
        if in_gap:
            send("status", status_message(1, args.legacy))
            in_gap = False
        message = fix_message(when, f)
        send("data", {"data": message, "version": 1} if args.legacy else message)
    client.loop_stop()
    client.disconnect()
    print("done", flush=True)


if __name__ == "__main__":
    main()
