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
import subprocess
import sys

from readme_tables import code, range_text, tables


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


def shown(value):
    return "empty" if value == "" else "`" + (value if isinstance(value, str) else json.dumps(value)) + "`"


def print_rows(held):
    """Rows for a service's table: key, kind and range, default; what it does left empty."""
    rules = {}
    for r in held.get("rules", []):
        rules.setdefault(r["key"], range_text(r))
    defaults = held.get("defaults", {})
    kinds = held.get("kinds")
    words = {"boolean": "true or false", "integer": "whole number", "number": "number", "text": "text"}
    keys = sorted(set(rules) | (set(kinds) if kinds else set(flat(defaults))))
    for key in keys:
        kind = rules.get(key) or (words[kinds[key]] if kinds else "")
        value = defaults.get(key, KeyError) if kinds else at(defaults, key)
        print(f"| `{key}` | {kind} | {'' if value is KeyError else shown(value)} | |")


def main():
    dump = json.loads(subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True,
                                     timeout=60).stdout)
    if sys.argv[2] == "--rows":
        print_rows(dump[sys.argv[3]])
        return 0
    with open(sys.argv[2], encoding="utf-8") as f:
        found = tables(f.read())
    faults = []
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
        defaults = held.get("defaults")
        known = set(rules) | set(kinds)
        if defaults is not None and not kinds:
            # Every default's path is covered by a documented key (itself or above it).
            for path in flat(defaults):
                if not any(path == k or path.startswith(k + "/") for k in doc):
                    faults.append(f"{service}: {path} (a default of the program) is not documented")
            known |= {k for k in doc if at(defaults, k) is not KeyError}
        for key in sorted(set(rules) | set(kinds)):
            if key not in doc:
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
                want = {"boolean": "true or false", "integer": "whole number", "number": "number",
                        "text": "text"}[kinds[key]]
                # A text that names a topic is written "topic".
                if not row[1].startswith(want) and not (want == "text" and row[1].startswith("topic")):
                    faults.append(f"{service}: {key}: kind documented as '{row[1]}', the default is a {want}")
            if defaults is not None:
                value = defaults.get(key, KeyError) if kinds else at(defaults, key)
                if value is KeyError:
                    continue
                shown = documented_default(row[2])
                # A text default is written as it is, even when it reads as JSON.
                if shown != value and code(row[2]) != value:
                    faults.append(f"{service}: {key}: default documented as {row[2]}, "
                                  f"the program's is {json.dumps(value)}")
    for fault in faults:
        print("FAIL", fault)
    print(f"settings tables: {len(faults)} differences")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
