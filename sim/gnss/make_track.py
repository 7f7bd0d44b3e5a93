"""Writes NMEA 0183 fixtures as a GNSS receiver would send them.

    make_track.py OUT.nmea OUT.json [--count N] [--lat DEG] [--lon DEG]
                  [--course DEG] [--knots KN] [--date YYYY-MM-DD]
                  [--time HHMMSS] [--awkward]

The track starts at (lat, lon) and goes along the geodesic of the given
initial course on the WGS84 ellipsoid (geographiclib), one fix per second at
the given speed: an RMC and a GGA sentence per fix, checksums computed here.
OUT.json lists, per fix, the values as written (coordinates rounded to the
4 decimals of the minutes, speed in knots with 1 decimal, course with 1):
{"fixes": [{"lat", "lon", "knots", "course", "date", "time"}]}.

With --awkward, OUT.nmea gets the odd sentences a receiver or a bad line can
produce instead, one per line, and OUT.json lists them as
{"lines": [{"kind", "sentence"}]}: status V, a wrong checksum, a sentence
over 83 characters, lower-case checksum digits, no "*", empty fields, a
minutes field whose digits overflow 32 bits (after and before the point).
"""
import argparse
import datetime
import json
from functools import reduce

from geographiclib.geodesic import Geodesic


def checksum(body):
    return reduce(lambda a, c: a ^ ord(c), body, 0)


def sentence(body, lower=False):
    digits = "%02x" % checksum(body) if lower else "%02X" % checksum(body)
    return "$%s*%s" % (body, digits)


def angle(value, degree_digits):
    """ddmm.mmmm (or dddmm.mmmm) and the hemisphere sign."""
    magnitude = abs(value)
    degrees = int(magnitude)
    minutes = round((magnitude - degrees) * 60, 4)
    if minutes >= 60:
        degrees, minutes = degrees + 1, 0.0
    return "%0*d%07.4f" % (degree_digits, degrees, minutes), degrees + minutes / 60


def fix_sentences(when, lat, lon, knots, course, status="A"):
    lat_text, lat_abs = angle(lat, 2)
    lon_text, lon_abs = angle(lon, 3)
    ns, ew = ("N" if lat >= 0 else "S"), ("E" if lon >= 0 else "W")
    hhmmss = when.strftime("%H%M%S") + ".00"
    rmc = "GPRMC,%s,%s,%s,%s,%s,%s,%.1f,%.1f,%s,,,A" % (
        hhmmss, status, lat_text, ns, lon_text, ew, knots, course, when.strftime("%d%m%y"))
    gga = "GPGGA,%s,%s,%s,%s,%s,1,08,0.9,545.4,M,46.9,M,," % (hhmmss, lat_text, ns, lon_text, ew)
    written = {
        "lat": lat_abs if lat >= 0 else -lat_abs,
        "lon": lon_abs if lon >= 0 else -lon_abs,
        "knots": round(knots, 1),
        "course": round(course % 360, 1),
        "date": when.strftime("%Y-%m-%d"),
        "time": when.strftime("%H:%M:%S"),
    }
    return rmc, gga, written


def track(args):
    start = datetime.datetime.strptime(args.date + args.time, "%Y-%m-%d%H%M%S")
    metres = args.knots * 1852 / 3600
    lat, lon, course = args.lat, args.lon, args.course
    lines, fixes = [], []
    for i in range(args.count):
        rmc, gga, written = fix_sentences(start + datetime.timedelta(seconds=i), lat, lon, args.knots, course)
        lines += [sentence(rmc), sentence(gga)]
        fixes.append(written)
        step = Geodesic.WGS84.Direct(lat, lon, course, metres)
        lat, lon, course = step["lat2"], step["lon2"], step["azi2"] % 360
    return lines, {"fixes": fixes}


def awkward(args):
    when = datetime.datetime.strptime(args.date + args.time, "%Y-%m-%d%H%M%S")
    rmc, _, _ = fix_sentences(when, args.lat, args.lon, args.knots, args.course)
    lettered = rmc
    knots = args.knots
    while not any(c in "abcdef" for c in "%02x" % checksum(lettered)):
        knots += 0.1
        lettered, _, _ = fix_sentences(when, args.lat, args.lon, knots, args.course)
    void, _, _ = fix_sentences(when, args.lat, args.lon, args.knots, args.course, status="V")
    good = sentence(rmc)
    wrong = good[:-2] + "%02X" % (checksum(rmc) ^ 0x55)
    long_body = rmc + "," * 3 + "0" * 80
    empty = "GPRMC,,A,,,,,,,%s,,,A" % when.strftime("%d%m%y")
    lat_text = rmc.split(",")[3]
    overflow_after = rmc.replace(lat_text, lat_text + "123456789012", 1)
    overflow_before = rmc.replace(lat_text, "99999999999" + lat_text[4:], 1)
    lines = [
        {"kind": "status-v", "sentence": sentence(void)},
        {"kind": "wrong-checksum", "sentence": wrong},
        {"kind": "too-long", "sentence": sentence(long_body)},
        {"kind": "lower-case-checksum", "sentence": sentence(lettered, lower=True)},
        {"kind": "no-star", "sentence": "$" + rmc},
        {"kind": "empty-fields", "sentence": sentence(empty)},
        {"kind": "overflow-after-point", "sentence": sentence(overflow_after)},
        {"kind": "overflow-before-point", "sentence": sentence(overflow_before)},
    ]
    return [l["sentence"] for l in lines], {"lines": lines}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("nmea")
    p.add_argument("json")
    p.add_argument("--count", type=int, default=10)
    p.add_argument("--lat", type=float, default=48.1173)
    p.add_argument("--lon", type=float, default=11.5167)
    p.add_argument("--course", type=float, default=84.4)
    p.add_argument("--knots", type=float, default=22.4)
    p.add_argument("--date", default="1994-03-23")
    p.add_argument("--time", default="123519")
    p.add_argument("--awkward", action="store_true")
    args = p.parse_args()
    lines, expected = awkward(args) if args.awkward else track(args)
    with open(args.nmea, "w") as out:
        out.write("".join(line + "\r\n" for line in lines))
    with open(args.json, "w") as out:
        json.dump(expected, out, indent=1)


main()
