"""The README's machine-checked tables: topic tables and settings tables.

A topic table follows a line `<!-- topics BASE -->`; its columns are the
command (below BASE), an example payload, where the answer goes, and the
answer's QoS and retained flag. A settings table follows a line
`<!-- settings SERVICE -->`; its columns are the setting, its kind and
range, its default and what it does. The other checked tables follow a
line `<!-- table NAME -->`: `run` (the services `scripts/run` starts),
`requests` (the request form's summary), `programs` (options and exit
codes) and `troubleshooting` (log lines). A document table follows a line
`<!-- document SERVICE NAME... -->`, the documents of the commands or
topics NAME: member, type, unit or range, what. An events table follows a
line `<!-- events SERVICE -->`: the events a service publishes, one row an
event: name, what its data holds, when it comes. A page table follows a
line `<!-- page SERVICE -->`: the commands of a page (Dovrel's "@" lines),
one row an argument (or a command without any): command, argument, type,
unit or range, what.
"""
import re

MARK = re.compile(r"^<!-- (topics|settings|errors|table|document|events|page) (\S+)(?: (.*?))? -->\s*$")
CODE = re.compile(r"`([^`]*)`")


def _cells(line):
    # A table row: "| a | b |" with "\|" inside a cell kept.
    body = line.strip()[1:-1]
    return [c.strip().replace("\\|", "|") for c in re.split(r"(?<!\\)\|", body)]


def tables(text):
    """{(kind, name): [rows]}, each row a list of cells; errors: {base: keys}."""
    found = {}
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        m = MARK.match(lines[i])
        i += 1
        if not m:
            continue
        kind, name, rest = m.group(1), m.group(2), m.group(3)
        if kind == "errors":
            found[(kind, name)] = rest
            continue
        if kind == "document":
            # A service's document, named by the commands or topics it goes with.
            name = f"{name} {rest}"
        while i < len(lines) and not lines[i].startswith("|"):
            i += 1
        rows = []
        header = True
        while i < len(lines) and lines[i].startswith("|"):
            cells = _cells(lines[i])
            i += 1
            if header:
                header = False
                continue
            if set("".join(cells)) <= set("-: "):
                continue
            rows.append(cells)
        found.setdefault((kind, name), []).extend(rows)
    return found


def code(cell):
    """The first `code` of a cell, or None."""
    m = CODE.search(cell)
    return m.group(1) if m else None


def codes(cell):
    return CODE.findall(cell)


def range_text(rule):
    """How the README writes a rule's kind and range (one rendering for all)."""
    kind = rule["kind"]
    lo, hi = rule.get("min"), rule.get("max")

    def num(v):
        return str(int(v)) if float(v).is_integer() else repr(v)

    if kind in ("integer", "number"):
        word = "whole number" if kind == "integer" else "number"
        if lo is not None and hi is not None:
            text = f"{word} {num(lo)}-{num(hi)}"
        elif lo is not None:
            text = f"{word} ≥ {num(lo)}"
        elif hi is not None:
            text = f"{word} ≤ {num(hi)}"
        else:
            text = word
        # What the number counts, where the program's table names it.
        if rule.get("unit"):
            text += f", {rule['unit']}"
    elif kind == "choice":
        text = "one of " + ", ".join(f"`{c}`" for c in rule["choices"])
    elif kind == "url":
        text = "address" + (" (" + ", ".join(f"`{c}`" for c in rule["choices"]) + ")" if rule.get("choices") else "")
    else:
        text = {"text": "text", "topic": "topic", "host": "host name or address",
                "boolean": "true or false", "any": "JSON value"}[kind]
    if rule.get("nullable"):
        text += " or null"
    if rule.get("secret"):
        text += ", secret"
    return text


def report(faults, summary):
    """Prints each fault and the summary line; the exit status: 1 for any fault."""
    for fault in faults:
        print("FAIL", fault)
    print(summary)
    return 1 if faults else 0
