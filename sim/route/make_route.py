"""Lays out a route as both route-document dialects, with stops at known
distances along its path, and optionally the NMEA file of a drive along it.

    make_route.py OUT_DIR [--length M] [--stops N] [--lat DEG] [--lon DEG]
                  [--course DEG] [--spacing M] [--bend DEG] [--id ID]
                  [--name NAME] [--margin M] [--drive] [--knots KN]
                  [--dwell S] [--start ISO] [--noise M] [--mixed] [--mode N]

Positions are great circles on a sphere of radius 6371007.2 m (the mean
radius QGeoCoordinate measures with), computed by GeographicLib with
flattening 0. The path starts at (lat, lon), has a vertex every SPACING
metres and turns by up to BEND degrees along a slow wave. The N stops lie
on the path at equal spacing from MARGIN to LENGTH - MARGIN metres.

Writes OUT_DIR/qiro.json (longitude first in its WKT), OUT_DIR/tram.json
(latitude first) and OUT_DIR/route.json:
{"length", "path": [[lat, lon]...], "stops": [{"id", "name", "distance",
"lat", "lon"}]}. With --drive also OUT_DIR/drive.nmea: one RMC sentence a
second, the vehicle accelerating and braking at 1 m/s^2 up to KN knots and
standing DWELL seconds in every stop, and OUT_DIR/drive.json:
{"fixes": [{"t", "distance", "speed", "lat", "lon", "course", "odometer",
"lost"}], "events": [[name, stop index]...]}, the events being the
approach, arrival and departure of every stop in order.

--noise M adds a seeded random offset of up to M metres across the path to
every fix and up to 3 M degrees to its course. --mixed adds, in order after
the first stops: a detour away from the path beyond 250 m and one beyond
500 m (each out and back at 10 m/s), a stretch driven backwards, a stand-
still pointing backwards and a signal loss of 40 s ("lost" fixes, with the
odometer going on); "events" is then left empty.
"""
import argparse
import datetime
import json
import math
import os
import random
from functools import reduce

from geographiclib.geodesic import Geodesic

SPHERE = Geodesic(6371007.2, 0)
KNOTS = 1.9438445


class Path:
    def __init__(self, points):
        self.points = points
        self.cumulative = [0.0]
        self.azimuths = []
        for (a, b) in zip(points, points[1:]):
            g = SPHERE.Inverse(a[0], a[1], b[0], b[1])
            self.cumulative.append(self.cumulative[-1] + g["s12"])
            self.azimuths.append(g["azi1"] % 360)

    @property
    def length(self):
        return self.cumulative[-1]

    def at(self, distance):
        """(lat, lon, course) of the point DISTANCE metres along the path."""
        distance = max(0.0, min(distance, self.length))
        i = 0
        while i + 2 < len(self.cumulative) and self.cumulative[i + 1] <= distance:
            i += 1
        a = self.points[i]
        g = SPHERE.Direct(a[0], a[1], self.azimuths[i], distance - self.cumulative[i])
        return g["lat2"], g["lon2"], g["azi2"] % 360


def make_path(lat, lon, course, length, spacing, bend):
    points = [(lat, lon)]
    travelled, k = 0.0, 0
    while travelled < length - 1e-9:
        step = min(spacing, length - travelled)
        heading = course + bend * math.sin(k / 4.0)
        g = SPHERE.Direct(points[-1][0], points[-1][1], heading, step)
        points.append((g["lat2"], g["lon2"]))
        travelled += step
        k += 1
    return Path(points)


def wkt_line(points, lat_first):
    pairs = ("%.7f %.7f" % ((p[0], p[1]) if lat_first else (p[1], p[0])) for p in points)
    return "LINESTRING (" + ", ".join(pairs) + ")"


def wkt_point(lat, lon, lat_first):
    return "POINT (%.7f %.7f)" % ((lat, lon) if lat_first else (lon, lat))


def documents(args, path, stops):
    qiro = {
        "routeId": args.id,
        "tripData": {"tripId": args.id + "-1", "direction": 0},
        "route": {
            "destination": stops[-1]["name"] if stops else "",
            "id": args.id,
            "route": args.name,
            "length": round(path.length),
            "variant": "A",
            "geometry": wkt_line(path.points, False),
            "stops": [{
                "id": s["id"], "stopId": "S%d" % s["id"], "stopName": s["name"],
                "stopCode": "C%d" % s["id"], "sequenceNumber": n + 1,
                "geometry": wkt_point(s["lat"], s["lon"], False)} for n, s in enumerate(stops)],
        },
        "recording": True,
        "simulation": args.mode == 1,
    }
    tram = {
        "mode": args.mode,
        "recording": True,
        "route": {"id": args.id, "name": args.name, "geometry": wkt_line(path.points, True)},
        "pois": [{
            "id": s["id"], "name": s["name"], "type": "stop", "ordinal": n + 1,
            "geometry": wkt_point(s["lat"], s["lon"], True),
            "destinationTime": ""} for n, s in enumerate(stops)],
    }
    return qiro, tram


def checksum(body):
    return reduce(lambda a, c: a ^ ord(c), body, 0)


def angle(value, degree_digits):
    magnitude = abs(value)
    degrees = int(magnitude)
    minutes = round((magnitude - degrees) * 60, 4)
    if minutes >= 60:
        degrees, minutes = degrees + 1, 0.0
    return "%0*d%07.4f" % (degree_digits, degrees, minutes)


def rmc(when, lat, lon, speed, course):
    body = "GPRMC,%s,A,%s,%s,%s,%s,%.2f,%.2f,%s,,,A" % (
        when.strftime("%H%M%S.00"), angle(lat, 2), "N" if lat >= 0 else "S",
        angle(lon, 3), "E" if lon >= 0 else "W", speed * KNOTS, course, when.strftime("%d%m%y"))
    return "$%s*%02X" % (body, checksum(body))


def mixed(path, stops, fixes, t):
    """Detours, a backwards stretch, a backwards stand-still and a signal loss
    appended as (t, distance, speed, lateral, reverse, lost)."""
    out = []
    here = fixes[-1][1] if fixes else 0.0
    for reach in (260, 520):
        for lateral in list(range(0, reach, 10)) + list(range(reach, -1, -10)):
            out.append((t, here, 0.0, float(lateral), False, False))
            t += 1
    for back in range(60):
        here = max(0.0, here - 3.0)
        out.append((t, here, 3.0, 0.0, True, False))
        t += 1
    for _ in range(10):
        out.append((t, here, 0.0, 0.0, True, False))
        t += 1
    for step in range(40):
        here = min(path.length, here + 8.0)
        out.append((t, here, 8.0, 0.0, False, True))
        t += 1
    return out, t


def drive(path, stops, top_speed, dwell, start, noise=0.0, scenario=False):
    """One fix a second standing DWELL s per stop."""
    accel = 1.0
    targets = [s["distance"] for s in stops] + [path.length]
    fixes, t, position, speed = [], 0, 0.0, 0.0
    extra_after = 2 if scenario else -1
    for n, target in enumerate(targets):
        if target > position:
            while True:
                remaining = target - position
                braking = math.sqrt(2 * accel * remaining)
                speed = min(top_speed, speed + accel, braking)
                if remaining <= max(speed, 0.5):
                    position, speed = target, 0.0
                else:
                    position += speed
                fixes.append((t, position, speed))
                t += 1
                if position >= target:
                    break
        for _ in range(dwell):
            fixes.append((t, position, 0.0))
            t += 1
        if n == extra_after:
            more, t = mixed(path, stops, fixes, t)
            fixes.extend(more)
            position = more[-1][1]
    rng = random.Random(7)
    lines, described = [], []
    odometer = 1000.0
    previous = None
    for fix in fixes:
        t, distance, speed = fix[:3]
        lateral, reverse, lost = fix[3:] if len(fix) > 3 else (0.0, False, False)
        if previous is not None:
            odometer += abs(distance - previous)
        previous = distance
        lat, lon, course = path.at(distance)
        if reverse:
            course = (course + 180) % 360
        lateral += rng.uniform(-noise, noise) if noise else 0.0
        if lateral:
            g = SPHERE.Direct(lat, lon, course + 90, lateral)
            lat, lon = g["lat2"], g["lon2"]
        if noise:
            course = (course + rng.uniform(-3 * noise, 3 * noise)) % 360
        when = start + datetime.timedelta(seconds=t)
        if not lost:
            lines.append(rmc(when, lat, lon, speed, course))
        described.append({"t": t, "distance": distance, "speed": speed, "lat": lat, "lon": lon,
                          "course": course, "odometer": int(odometer), "lost": lost})
    return lines, described


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--length", type=float, default=5000)
    parser.add_argument("--stops", type=int, default=10)
    parser.add_argument("--lat", type=float, default=52.5)
    parser.add_argument("--lon", type=float, default=13.4)
    parser.add_argument("--course", type=float, default=60)
    parser.add_argument("--spacing", type=float, default=100)
    parser.add_argument("--bend", type=float, default=25)
    parser.add_argument("--margin", type=float, default=20)
    parser.add_argument("--id", default="R1")
    parser.add_argument("--name", default="Line 1")
    parser.add_argument("--drive", action="store_true")
    parser.add_argument("--knots", type=float, default=24)
    parser.add_argument("--dwell", type=int, default=20)
    parser.add_argument("--start", default="2026-01-05T08:00:00")
    parser.add_argument("--noise", type=float, default=0.0)
    parser.add_argument("--mixed", action="store_true")
    parser.add_argument("--mode", type=int, default=1, help="1: a simulated route, 0: a live one")
    args = parser.parse_args()

    path = make_path(args.lat, args.lon, args.course, args.length, args.spacing, args.bend)
    stops = []
    for i in range(args.stops):
        span = path.length - 2 * args.margin
        distance = args.margin + (span * i / (args.stops - 1) if args.stops > 1 else 0)
        lat, lon, _ = path.at(distance)
        stops.append({"id": 101 + i, "name": "Stop %d" % (i + 1), "distance": distance,
                      "lat": lat, "lon": lon})
    qiro, tram = documents(args, path, stops)
    os.makedirs(args.out, exist_ok=True)

    def dump(name, value, indent=None):
        with open(os.path.join(args.out, name), "w") as f:
            json.dump(value, f, indent=indent)
            f.write("\n")

    dump("qiro.json", qiro, 1)
    dump("tram.json", tram, 1)
    dump("route.json", {"length": path.length, "path": path.points, "stops": stops})
    if args.drive:
        start = datetime.datetime.fromisoformat(args.start)
        lines, described = drive(path, stops, args.knots / KNOTS, args.dwell, start, args.noise, args.mixed)
        with open(os.path.join(args.out, "drive.nmea"), "w") as f:
            f.write("\r\n".join(lines) + "\r\n")
        events = [] if args.mixed else [
            [name, i] for i in range(len(stops)) for name in ("approaching", "arrived", "leaving")]
        dump("drive.json", {"fixes": described, "events": events})


if __name__ == "__main__":
    main()
