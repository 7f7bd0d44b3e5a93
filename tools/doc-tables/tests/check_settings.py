#!/usr/bin/env python3
"""Compares the README's settings tables with the programs' own tables.

usage: check_settings.py DOC_TABLES README.md
       check_settings.py DOC_TABLES --rows SERVICE   (table rows to start from)

DOC_TABLES is the program that prints each broker service's settings table
(keys, kinds, ranges) and the defaults a program keeps in one place. Every
setting a table holds must be documented, every documented setting must be
in the table, with the kind and range the table checks, and, where the
program's defaults are at hand, with its default. Exits 1 naming each
difference.
"""
import json
import re
import subprocess
import sys

from readme_tables import code, codes, range_text, report, tables


def documented_default(cell):
    if cell.strip().lower() in ("empty", "empty text"):
        return ""
    text = code(cell)
    if text is None:
        return None
    try:
        return json.loads(text)
    except ValueError:
        return text


def flat(document, prefix=""):
    """Leaf paths of a defaults document ('a/b') with their values."""
    out = {}
    if isinstance(document, dict) and not document and not prefix:
        return out
    if isinstance(document, dict) and document:
        for k, v in document.items():
            out.update(flat(v, f"{prefix}/{k}" if prefix else k))
    else:
        out[prefix] = document
    return out


def at(document, path):
    for piece in path.split("/"):
        if not isinstance(document, dict) or piece not in document:
            return KeyError
        document = document[piece]
    return document


def matches(key, path):
    """A documented key names a default's path: the path itself, a path
    above it, or the same levels with "*" standing for any one of them."""
    pieces, wanted = path.split("/"), key.split("/")
    if len(wanted) > len(pieces):
        return False
    return all(w in ("*", p) for w, p in zip(wanted, pieces))


def defaults_of(defaults, key):
    """The program's defaults a documented key names: one value, or for a
    key with "*" every value it stands for."""
    if "*" not in key:
        value = at(defaults, key)
        return [] if value is KeyError else [value]
    return [v for p, v in flat(defaults).items() if len(p.split("/")) == len(key.split("/")) and matches(key, p)]


def kind_text(kind, bounds, unit=None):
    """How the README writes a kind and range that a default's kind gives
    (and the unit the program names)."""
    if kind in ("integer", "number"):
        return range_text({"kind": kind, **bounds, **({"unit": unit} if unit else {})})
    return {"boolean": "true or false", "text": "text"}[kind]


def shown(value):
    return "empty" if value == "" else "`" + (value if isinstance(value, str) else json.dumps(value)) + "`"


def print_rows(held):
    """Rows for a service's table: key, kind and range, default; what it does left empty."""
    rules = {}
    for r in held.get("rules", []):
        rules.setdefault(r["key"], range_text(r))
    defaults = held.get("defaults", {})
    kinds = held.get("kinds")
    ranges = held.get("ranges", {})
    units = held.get("units", {})
    keys = sorted(set(rules) | (set(kinds) if kinds else set(flat(defaults))))
    for key in keys:
        kind = rules.get(key) or (kind_text(kinds[key], ranges.get(key, {}), units.get(key)) if kinds else "")
        values = [defaults[key]] if kinds and key in defaults else [] if kinds else defaults_of(defaults, key)
        written = ", ".join(dict.fromkeys(shown(v) for v in values))
        print(f"| `{key}` | {kind} | {written} | |")


# A default of a "*" row that names its members: `value` (member, member).
LABELLED = re.compile(r"`([^`]*)`\s*\(([^)]*)\)")


def member_faults(service, key, cell, defaults):
    """Each member a "*" row names has the value that names it as its
    default, and every member the program has is named."""
    faults = []
    members = {p: v for p, v in flat(defaults).items()
               if len(p.split("/")) == len(key.split("/")) and matches(key, p)}
    named = set()
    for value, labels in LABELLED.findall(cell):
        for label in (x.strip() for x in labels.split(",")):
            path = key.replace("*", label, 1)
            named.add(path)
            if path not in members:
                faults.append(f"{service}: {key}: the default names '{label}', the program has no {path}")
            elif documented_default(f"`{value}`") != members[path] and value != members[path]:
                faults.append(f"{service}: {path}: default documented as `{value}`, "
                              f"the program's is {json.dumps(members[path])}")
    for path in sorted(set(members) - named):
        faults.append(f"{service}: {key}: {path} (default {json.dumps(members[path])}) is named by no value")
    return faults


# The unit a setting's name gives it (its last word), as the "what" column
# writes it; a name that gives none leaves the column unchecked.
NAME_UNITS = [(re.compile(r"Msec$"), "milliseconds"), (re.compile(r"Sec$"), "seconds"),
              (re.compile(r"Mins$"), "minutes"), (re.compile(r"Hours$"), "hours"),
              (re.compile(r"(?:^|[a-z/])[Dd]ays$"), "days"), (re.compile(r"Mb$"), "MB"),
              (re.compile(r"Meters$"), "metres"), (re.compile(r"Degrees$"), "degrees")]
UNIT_WORDS = {unit: re.compile(r"\b" + unit + r"\b") for _, unit in NAME_UNITS}


def unit_faults(service, key, what, held_unit=None):
    """The "what" column names the unit the setting's name gives, and no
    other; where the program names the unit (the kind and range column
    states it), any unit the column names is part of it."""
    unit = next((u for name, u in NAME_UNITS if name.search(key)), None)
    if unit is None:
        wrong = sorted(u for u, word in UNIT_WORDS.items() if word.search(what) and not word.search(held_unit or ""))
        if held_unit and wrong:
            return [f"{service}: {key}: unit documented as {', '.join(wrong)} in its \"what\", "
                    f"the program's is {held_unit}"]
        return []
    written = sorted(u for u, word in UNIT_WORDS.items() if word.search(what))
    if written != [unit]:
        return [f"{service}: {key}: unit documented as {', '.join(written) or 'none'}, its name gives {unit}"]
    return []


# A default a device model gives: `value` on the <model>.
ON_DEVICE = re.compile(r"`([^`]*)` on the (\w+)")


def device_faults(service, key, cell, devices):
    """Each "`v` on the <model>" of a default is that model's default."""
    faults = []
    for value, model in ON_DEVICE.findall(cell):
        if model not in devices:
            faults.append(f"{service}: {key}: a default on the {model}, a model the program has no defaults for "
                          f"({', '.join(sorted(devices)) or 'none'})")
            continue
        held = at(devices[model], key)
        if held is KeyError or (documented_default(f"`{value}`") != held and value != held):
            faults.append(f"{service}: {key}: default on the {model} documented as `{value}`, "
                          f"the program's is {'none' if held is KeyError else json.dumps(held)}")
    return faults


def compare(dump, found):
    """Every difference between the programs' tables and the README's."""
    faults = []
    for kind, name in found:
        if kind == "settings" and name not in dump:
            faults.append(f"{name}: a settings table for no program (<!-- settings {name} -->)")
    for service, held in dump.items():
        rows = found.get(("settings", service))
        if not rows:
            faults.append(f"{service}: no settings table (<!-- settings {service} -->)")
            continue
        doc = {}
        for row in rows:
            key = code(row[0])
            if key is None or len(row) < 4:
                faults.append(f"{service}: a row without a `key` or with fewer than 4 cells: {row}")
                continue
            if key in doc:
                faults.append(f"{service}: {key} documented twice")
            doc[key] = row
        rules = {}
        for r in held.get("rules", []):
            rules.setdefault(r["key"], r)  # the first rule of a key is the one checked
        kinds = held.get("kinds", {})
        ranges = held.get("ranges", {})
        units = held.get("units", {})
        secrets = set(held.get("secrets", []))
        defaults = held.get("defaults")
        if defaults is not None and not flat(defaults):
            faults.append(f"{service}: the program's defaults could not be read")
        known = set(rules) | set(kinds)
        if defaults is not None and not kinds:
            # Every default's path is covered by a documented key (itself, above it or by "*").
            for path in flat(defaults):
                if not any(matches(k, path) for k in doc):
                    faults.append(f"{service}: {path} (a default of the program) is not documented")
            known |= {k for k in doc if defaults_of(defaults, k)}
        for key in sorted(known - set(doc)):
            faults.append(f"{service}: {key} is in the program's table but not documented")
        for key, row in doc.items():
            if key not in known:
                faults.append(f"{service}: {key} is documented but the program has no such setting")
                continue
            if key in rules:
                want = range_text(rules[key])
                if row[1] != want:
                    faults.append(f"{service}: {key}: kind and range documented as '{row[1]}', "
                                  f"the program checks '{want}'")
            elif key in kinds:
                want = kind_text(kinds[key], ranges.get(key, {}), units.get(key))
                # A text that names a topic may be written "topic"; a setting
                # the program masks whole adds ", secret".
                if key in secrets:
                    want += ", secret"
                taken = {want} | ({"topic"} if want == "text" else set())
                if row[1] not in taken:
                    faults.append(f"{service}: {key}: kind and range documented as '{row[1]}', "
                                  f"the program checks '{want}'")
            held_unit = rules[key].get("unit") if key in rules else units.get(key)
            faults += unit_faults(service, key, row[3], held_unit)
            faults += device_faults(service, key, row[2], held.get("device defaults", {}))
            if defaults is None:
                continue
            values = defaults.get(key, KeyError) if kinds else defaults_of(defaults, key)
            if kinds:
                values = [] if values is KeyError else [values]
            if len(values) == 1:
                shown = documented_default(row[2])
                # A text default is written as it is, even when it reads as JSON.
                if shown != values[0] and code(row[2]) != values[0]:
                    faults.append(f"{service}: {key}: default documented as {row[2]}, "
                                  f"the program's is {json.dumps(values[0])}")
            elif values and LABELLED.search(row[2]):
                # A key with "*" whose values name their members, `v` (a, b):
                # each member's default is the value that names it.
                faults += member_faults(service, key, row[2], defaults)
            elif values:
                # A key with "*": each value it stands for is one the row names.
                written = {json.dumps(documented_default(f"`{c}`")) for c in codes(row[2])} | {
                    json.dumps(c) for c in codes(row[2])}
                if row[2].strip().lower().startswith("empty"):
                    written.add(json.dumps(""))
                for value in values:
                    if json.dumps(value) not in written:
                        faults.append(f"{service}: {key}: defaults documented as {row[2]}, "
                                      f"the program has {json.dumps(value)}")
    return faults


def main():
    dump = json.loads(subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True,
                                     timeout=60).stdout)
    if sys.argv[2] == "--rows":
        print_rows(dump[sys.argv[3]])
        return 0
    with open(sys.argv[2], encoding="utf-8") as f:
        found = tables(f.read())
    faults = compare(dump, found)
    return report(faults, f"settings tables: {len(faults)} differences")


if __name__ == "__main__":
    sys.exit(main())
