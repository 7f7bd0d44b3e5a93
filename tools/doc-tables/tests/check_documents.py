#!/usr/bin/env python3
"""Compares the README's document tables with the documents of the programs.

usage: check_documents.py DOC_TABLES README.md [SAMPLES]

A document table follows a line `<!-- document SERVICE NAME... -->`: the
members of the document each NAME (a command or a topic below the base)
carries, one row each (or one row for members alike, each path in its
`code`): member (a '/'-separated path, `*` an item of a list), type, unit
or range, what. A sampled member may take several types: `text or null`. Two sources hold a document's members:
DOC_TABLES prints the tables a service reads a document it takes with
(path, kind, unit, range, and whether the document must hold it: the
type then ends in ", required"), and the folder SAMPLES holds documents a
service published in a test (`SERVICE/TOPIC.json`, the topic's '/'
written '.', a list of documents), whose members and JSON types are read
from them. Every document of either
source must have its table; every member of it must be a row and every row
a member, with the type (and, from a service's table, the unit and range)
the source gives. An events table (`<!-- events SERVICE -->`) holds a row
for each event DOC_TABLES names for the service, and no other, with the
data it names. A page table's positional arguments come in the program's
order, and what an argument takes when left out is said as the program's
default; a published member whose texts DOC_TABLES names has each in its
row; a published time's zone is the samples'. With the README's text, each
default of a request member DOC_TABLES names is stated as the program's.
Exits 1 naming each difference.
"""
import json
import os
import re
import subprocess
import sys

from readme_tables import codes, report, tables

TYPES = {"text": "text", "number": "number", "integer": "whole number", "boolean": "true or false",
         "object": "object", "list": "list", "null": "null", "any": "JSON value"}
# How the table writes "no unit and no range".
NONE = "—"


def num(v):
    return str(int(v)) if float(v).is_integer() else repr(v)


def unit_text(member):
    """The unit or range cell a member of a service's table is written with."""
    parts = [member["unit"]] if member.get("unit") else []
    if "min" in member and "max" in member:
        parts.append(f"{num(member['min'])}-{num(member['max'])}")
    return ", ".join(parts) or NONE


def kind_of(value):
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "text"
    if isinstance(value, list):
        return "list"
    if isinstance(value, dict):
        return "object"
    return "null"


def members(documents):
    """(path, value) of every member of the documents at any depth; a list's
    items are its path with `*` added."""
    def walk(value, path):
        if path:
            yield path, value
        if isinstance(value, dict):
            for key, item in value.items():
                yield from walk(item, f"{path}/{key}" if path else key)
        elif isinstance(value, list):
            for item in value:
                yield from walk(item, f"{path}/*" if path else "*")

    for document in documents:
        yield from walk(document, "")


def sampled(documents):
    """The members of published documents: {path: set of types}. A member
    that is sometimes null has "null" among its types."""
    found = {}
    for path, value in members(documents):
        found.setdefault(path, set()).add(kind_of(value))
    return found


ISO_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?(Z|[+-]\d\d:\d\d)?")


def time_forms(documents):
    """{path: form} of the text members whose every sampled value is an ISO
    8601 time: "ISO 8601, UTC" when each ends in Z (or +00:00), "ISO 8601,
    local time" when none gives its zone, "ISO 8601, with its offset"
    otherwise. What the program published says how it writes the time."""
    values = {}
    for path, value in members(documents):
        if value is not None:
            values.setdefault(path, []).append(value)
    forms = {}
    for path, seen in values.items():
        times = [ISO_TIME.fullmatch(v) if isinstance(v, str) else None for v in seen]
        if not all(times):
            continue
        zones = {t.group(1) in ("Z", "+00:00") if t.group(1) else None for t in times}
        forms[path] = ("ISO 8601, UTC" if zones == {True} else "ISO 8601, local time" if zones == {None}
                       else "ISO 8601, with its offset")
    return forms


def type_faults(where, cell, kind):
    """A member of a service's table has the type written exactly; a sampled
    one (a set of types) has every type the samples show among those
    written (`text or null`): a sample need not show every type a member
    may take, but never one the table leaves out."""
    if isinstance(kind, str):
        return [] if cell == kind else [f"{where}: type documented as '{cell}', the program's is '{kind}'"]
    names = {v: k for k, v in TYPES.items()}
    written = set(cell.replace(TYPES["boolean"], "boolean").split(" or "))
    unknown = {w for w in written if w != "boolean" and w not in names}
    if unknown:
        return [f"{where}: type documented as '{cell}': no type {sorted(unknown)}"]
    written = {names.get(w, w) for w in written}
    missing = [TYPES[t] for t in sorted(kind) if t not in written]
    if missing:
        return [f"{where}: type documented as '{cell}', the program published {' and '.join(missing)}"]
    return []


def sources(dump, samples):
    """{(service, name): {path: (type, unit or None)}}; the unit is None where
    the source says nothing of it."""
    out = {}
    for service, held in dump.items():
        for name, members in held.get("documents", {}).items():
            out[(service, name)] = {m["path"]: (TYPES[m["kind"]] + (", required" if m.get("required") else "")
                                                + (", secret" if m.get("secret") else ""),
                                                unit_text(m)) for m in members}
    for service, documents in (samples or {}).items():
        # The units the program names for members of its published documents.
        units = dump.get(service, {}).get("published units", {})
        for name, published in documents.items():
            # A document a service's table also holds is that table's; its
            # samples must fit it (sample_faults).
            times = time_forms(published)
            out.setdefault((service, name), {p: (t, units.get(name, {}).get(p) or times.get(p))
                                             for p, t in sampled(published).items()})
    return out


def sample_faults(dump, samples):
    """A published document that a service's table also holds (Rivane's card
    data of a layout): every member its samples show is a member of the
    table, of the JSON type the table's kind is."""
    faults = []
    for service, documents in sorted((samples or {}).items()):
        for name, published in sorted(documents.items()):
            members = dump.get(service, {}).get("documents", {}).get(name)
            if members is None:
                continue
            kinds = {m["path"]: m["kind"] for m in members}
            for path, seen in sorted(sampled(published).items()):
                if path not in kinds:
                    faults.append(f"{service} {name}: {path} was published but the program's table has no "
                                  "such member")
                elif seen != {"number" if kinds[path] == "integer" else kinds[path]}:
                    faults.append(f"{service} {name}: {path} was published as {' and '.join(sorted(seen))}, "
                                  f"the program's table gives {TYPES[kinds[path]]}")
    return faults


def event_faults(dump, found):
    """The events tables against the events each service names: one row an
    event, its data column as the program gives it."""
    faults = []
    for service, held in sorted(dump.items()):
        events = {e["name"]: e["data"] for e in held.get("events", [])}
        rows = found.get(("events", service))
        if events and rows is None:
            faults.append(f"{service}: events of the program without a table (<!-- events {service} -->)")
            continue
        documented = {}
        for row in rows or []:
            name = codes(row[0])[0] if codes(row[0]) else None
            if name is None or len(row) < 3:
                faults.append(f"{service} events: a row without an `event` or with fewer than 3 cells: {row}")
                continue
            if name in documented:
                faults.append(f"{service} events: {name} documented twice")
            documented[name] = row[1]
        for name in sorted(set(events) - set(documented)):
            faults.append(f"{service} events: {name} is an event of the program but not documented")
        for name, data in documented.items():
            if name not in events:
                faults.append(f"{service} events: {name} is documented but the program has no such event")
            elif data != events[name]:
                faults.append(f"{service} events: {name}: data documented as '{data}', the program's is "
                              f"'{events[name]}'")
    for kind, service in found:
        if kind == "events" and service not in dump:
            faults.append(f"<!-- events {service} -->: no such service")
    return faults


# How a page table writes an argument's kind.
ARGUMENT_TYPES = {"text": "text", "hex": "hexadecimal digits", "integer": "whole number"}


def argument_type(argument):
    """The type cell of a page command's argument."""
    if argument["kind"] == "choice":
        text = "one of " + ", ".join(f"`{c}`" for c in argument["choices"])
    else:
        text = ARGUMENT_TYPES[argument["kind"]]
    return text + (", optional" if argument.get("optional") else "") + (", named" if argument.get("named") else "")


# What a page table's "what" says an argument takes when left out.
LEFT_OUT = re.compile(r"(`[^`]+`|\b\d+\b)(?: \w+)? when left out")


def page_faults(dump, found):
    """The page tables against the page commands each service's dispatch
    table reads: one row an argument of a command (`—` for a command that
    takes none), with its type, unit and range; every command of the
    program documented, and no other."""
    faults = []
    for kind, service in found:
        if kind == "page" and "page" not in dump.get(service, {}):
            faults.append(f"<!-- page {service} -->: the program has no page commands")
    for service, held in sorted(dump.items()):
        commands = held.get("page")
        if commands is None:
            continue
        rows = found.get(("page", service))
        if rows is None:
            faults.append(f"{service}: page commands of the program without a table (<!-- page {service} -->)")
            continue
        documented = {}
        order = {}
        for row in rows:
            names = codes(row[0])
            if not names or len(row) < 5:
                faults.append(f"{service} page: a row without a `command` or with fewer than 5 cells: {row}")
                continue
            # A row may stand for commands or arguments alike: `cut`, `partialcut`.
            for name in names:
                for argument in codes(row[1]) or [None]:
                    if (name, argument) in documented:
                        faults.append(f"{service} page: {name} {argument or ''} documented twice")
                    documented[(name, argument)] = row
                    order.setdefault(name, []).append(argument)
        # Positional arguments come in the order the table gives them, rows
        # and a row's arguments read in turn.
        for name, arguments in sorted(commands.items()):
            held_order = [a["name"] for a in arguments or [] if not a.get("named")]
            written = [a for a in order.get(name, []) if a in held_order]
            if sorted(written) == sorted(held_order) and written != held_order:
                faults.append(f"{service} page: {name}: positional arguments documented in the order "
                              f"{', '.join(written)}, the program reads {', '.join(held_order)}")
        wanted = {}
        for name, arguments in commands.items():
            for argument in arguments or [None]:
                wanted[(name, argument["name"] if argument else None)] = argument
        for name, argument in sorted(set(wanted) - set(documented), key=str):
            faults.append(f"{service} page: {name}{' ' + argument if argument else ''} is "
                          f"{'an argument of a command' if argument else 'a command'} of the program "
                          "but not documented")
        for (name, argument), row in documented.items():
            if (name, argument) not in wanted:
                faults.append(f"{service} page: {name}{' ' + argument if argument else ''} is documented "
                              "but the program has no such command or argument")
                continue
            held_argument = wanted[(name, argument)]
            want_type, want_unit = (argument_type(held_argument), unit_text(held_argument)) if held_argument \
                else (NONE, NONE)
            if row[2] != want_type:
                faults.append(f"{service} page: {name} {argument or ''}: type documented as '{row[2]}', "
                              f"the program's is '{want_type}'")
            if row[3] != want_unit:
                faults.append(f"{service} page: {name} {argument or ''}: unit or range documented as "
                              f"'{row[3]}', the program's is '{want_unit}'")
            # The value taken when the line leaves it out, as "what" says it
            # ("1 line when left out", "`medium` when left out").
            stated = LEFT_OUT.search(row[4])
            default = (held_argument or {}).get("default")
            if default is not None and (stated is None or stated.group(1).strip("`") != default):
                faults.append(f"{service} page: {name} {argument}: the program takes `{default}` when it is "
                              f"left out; documented: '{stated.group(0) if stated else 'nothing'}'")
            elif default is None and stated is not None:
                faults.append(f"{service} page: {name} {argument or ''}: documented '{stated.group(0)}', the "
                              "program takes no value when it is left out")
    return faults


def value_faults(dump, found):
    """A published document's member whose texts the program names (the
    stop events' names) has each of them, in backticks, in its row's "what"."""
    faults = []
    for service, held in sorted(dump.items()):
        for name, members in sorted(held.get("published values", {}).items()):
            rows = [r for (kind, key), rs in found.items() if kind == "document"
                    and key.split()[0] == service and name in key.split()[1:] for r in rs]
            for path, values in sorted(members.items()):
                row = next((r for r in rows if path in codes(r[0])), None)
                if row is None or len(row) < 4:
                    continue  # a member left out is a fault of its own
                named = set(codes(row[3]))
                for value in values:
                    if value not in named:
                        faults.append(f"{service} {name}: {path}: the program publishes `{value}`, "
                                      "which its row does not name")
    return faults


# "`usageLogs`, default 1": a member of a request and the value it takes
# when left out.
STATED_DEFAULT = re.compile(r"`(\w+)`, default `?([^`,;)\s]+)`?")


def text_faults(dump, text):
    """Each member a service names a default for when a request leaves it
    out (Rivane's log counts) has that default where the text states one
    ("`usageLogs`, default 1"), and is stated at least once."""
    faults = []
    stated = {}
    for m in STATED_DEFAULT.finditer(text):
        stated.setdefault(m.group(1), set()).add(m.group(2))
    for service, held in sorted(dump.items()):
        for member, value in sorted(held.get("request defaults", {}).items()):
            want = json.dumps(value) if not isinstance(value, str) else value
            if member not in stated:
                faults.append(f"{service}: `{member}`, default {want}: not stated in the text")
            elif stated[member] != {want}:
                faults.append(f"{service}: `{member}` is said to default to {', '.join(sorted(stated[member]))}; "
                              f"the program's default is {want}")
    return faults


def compare(dump, found, samples=None):
    faults = (event_faults(dump, found) + page_faults(dump, found) + sample_faults(dump, samples)
              + value_faults(dump, found))
    held = sources(dump, samples)
    documented = set()
    for (kind, key), rows in found.items():
        if kind != "document":
            continue
        service, *names = key.split()
        if not names:
            faults.append(f"<!-- document {key} -->: names no document")
        doc = {}
        for row in rows:
            # A row may stand for several members alike: `prev/id`, `next/id`.
            paths = codes(row[0])
            if not paths or len(row) < 4:
                faults.append(f"{key}: a row without a `member` or with fewer than 4 cells: {row}")
                continue
            for path in paths:
                if path in doc:
                    faults.append(f"{key}: {path} documented twice")
                doc[path] = row
        for name in names:
            documented.add((service, name))
            members = held.get((service, name))
            if members is None:
                faults.append(f"{service} {name}: documented, but the program has no such document")
                continue
            for path in sorted(set(members) - set(doc)):
                faults.append(f"{service} {name}: {path} is a member of the program's document "
                              "but not documented")
            for path, row in doc.items():
                if path not in members:
                    faults.append(f"{service} {name}: {path} is documented but the program's document "
                                  "has no such member")
                    continue
                kind, unit = members[path]
                faults += type_faults(f"{service} {name}: {path}", row[1], kind)
                if unit is not None and row[2] != unit:
                    faults.append(f"{service} {name}: {path}: unit or range documented as '{row[2]}', "
                                  f"the program's is '{unit}'")
    for service, name in sorted(set(held) - documented):
        faults.append(f"{service} {name}: a document of the program without a table "
                      f"(<!-- document {service} {name} -->)")
    return faults


def load_samples(folder):
    """{service: {topic: [document, ...]}} from the folder's files."""
    if not folder:
        return None
    samples = {}
    for service in sorted(os.listdir(folder)):
        for name in sorted(os.listdir(os.path.join(folder, service))):
            if name.endswith(".json"):
                with open(os.path.join(folder, service, name), encoding="utf-8") as f:
                    samples.setdefault(service, {})[name[:-5].replace(".", "/")] = json.load(f)
    return samples


def main():
    dump = json.loads(subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True,
                                     timeout=60).stdout)
    with open(sys.argv[2], encoding="utf-8") as f:
        text = f.read()
    found = tables(text)
    faults = compare(dump, found, load_samples(sys.argv[3] if len(sys.argv) > 3 else None))
    faults += text_faults(dump, text)
    return report(faults, f"document tables: {len(faults)} differences")


if __name__ == "__main__":
    sys.exit(main())
