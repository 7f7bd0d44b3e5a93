#!/usr/bin/env python3
"""Checks the README's tables beside the topic and settings tables against
the programs and their sources.

usage: check_tables.py SOURCE_DIR README.md [BUILD_DIR]

- `run` (the services scripts/run starts): each service has its file in
  scripts/run.d/; every topic its "try" column names is a command a service
  serves (`.../request/<id>`: in the request form, which its topic table
  documents), every path it names exists.
- `requests` (the request form's summary): what each row says the service
  serves in the request form, and only in it, is what its topic tables say
  (which check_commands.py compares with the programs).
- `troubleshooting`: every log line of the first column is written by the
  sources: each piece of its text between placeholders (`<...>`, `N`,
  `...`, addresses and numbers) is in a source file of the product.
- `programs` (options, exit codes, signals), with BUILD_DIR: each program,
  copied to a folder of its own, is run with a bad command line (an unknown
  option, a value that is not a number, one out of range, an option without
  its value, a stray argument, a settings file that is not JSON or in a
  folder that does not exist); the exit status the row gives for each case
  must be the program's, and every message the row quotes must be in what
  it printed. Each option of its "log level" and "other options" columns
  must be in its `-h` text, and each signal of "stops on" handled in its
  sources.
Exits 1 naming each difference.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from readme_tables import codes, report, tables

import check_commands
from functools import lru_cache

BASES = {
    "Tenvik": ["ulvo/tenvik"], "Rivane": ["ulvo/rfid"], "Lotvar": ["ulvo/gps", "ulvo/location"],
    "the inspector": ["ulvo/vaduzided"], "Dovrel": ["ulvo/dovrel"], "Savren": ["ulvo/savren"],
    "Ostrel": ["ulvo/network"],
}


# ---- the request form ----

def forms(documented):
    """{base: (request, only)}: the commands whose row has `response/<id>`,
    and those of them with no plain answer (served only in that form)."""
    out = {}
    for (kind, base), rows in documented.items():
        if kind != "topics":
            continue
        request, only = set(), set()
        for row in rows:
            if len(row) < 3:
                continue
            answer = row[2]
            for command in codes(row[0]):
                if "response/<id>" in codes(answer):
                    request.add(command)
                    if not re.sub(r"`response/<id>`|\([^)]*\)", "", answer).strip(" ;"):
                        only.add(command)
        out[base] = (request, only)
    return out


def matching(pattern, commands):
    """The commands a code of the summary stands for (`lcd/...`: every one below lcd/)."""
    if pattern.endswith("/..."):
        return {c for c in commands if c.startswith(pattern[:-3])}
    return {pattern} & commands


def request_faults(documented):
    faults = []
    served = forms(documented)
    named = set()
    for row in documented.get(("table", "requests"), []):
        if len(row) < 2:
            continue
        services = [s.strip() for s in re.split(r",| and ", row[0]) if s.strip()]
        cell = row[1]
        for service in services:
            if service not in BASES:
                faults.append(f"request form: no service '{service}'")
                continue
            named.add(service)
            request = {(b, c) for b in BASES[service] for c in served.get(b, ({}, {}))[0]}
            only = {(b, c) for b in BASES[service] for c in served.get(b, ({}, {}))[1]}
            claimed, claimed_only, understood = set(), set(), False
            every = {(b, c) for b in BASES[service]
                     for row2 in documented.get(("topics", b), []) for c in codes(row2[0])}
            if cell.startswith("none"):
                understood = True
            if m := re.search(r"every command but ((?:`[^`]*`(?:,| and |\s)*)+)", cell):
                understood = True
                claimed |= {x for x in every if x[1] not in codes(m.group(1))}
            if "every command of the location half" in cell:
                understood = True
                claimed |= {x for x in every if x[0] == "ulvo/location"}
            if m := re.search(r"the GPS half's gets, sets, ((?:`[^`]*`(?:,| and |\s)*)+)", cell):
                understood = True
                claimed |= {x for x in every if x[0] == "ulvo/gps"
                            and (x[1].endswith(("/get", "/set")) or x[1] in codes(m.group(1)))}
            if "every node's `get` and `set`" in cell:
                understood = True
                claimed |= {x for x in every if x[1].endswith(("/get", "/set"))}
            if m := re.search(r"its calls \(([^)]*)\) only in this form", cell):
                understood = True
                for pattern in codes(m.group(1)):
                    found = {x for x in every if matching(pattern, {x[1]})} & only
                    if not found:
                        faults.append(f"request form: {service}: `{pattern}` stands for no command")
                    claimed |= found
                    claimed_only |= found
            if "the SAM commands only in this form" in cell:
                understood = True
                claimed_only |= {x for x in every if x[1].startswith("sam/")}
            if m := re.match(r"((?:`[^`]*`(?:,| and |\s)*)+)", cell):
                understood = True
                listed = codes(m.group(1))
                claimed |= {(b, c) for b in BASES[service] for c in listed if (b, c) in every}
                for c in listed:
                    if not any((b, c) in every for b in BASES[service]):
                        faults.append(f"request form: {service}: `{c}` is no command of it")
                if "(only in this form)" in cell:
                    claimed_only |= {(b, c) for b in BASES[service] for c in listed}
                if "(the last two only in this form)" in cell:
                    claimed_only |= {(b, c) for b in BASES[service] for c in listed[-2:]}
            if not understood:
                faults.append(f"request form: {service}: '{cell}' is not understood by the check")
                continue
            show = lambda xs: ", ".join(sorted(f"{b}/{c}" for b, c in xs)) or "none"
            if claimed | claimed_only != request:
                faults.append(f"request form: {service}: the summary says {show(claimed | claimed_only)}, "
                              f"the topic tables {show(request)}")
            if claimed_only & request != only:
                faults.append(f"request form: {service}: only in that form: the summary says "
                              f"{show(claimed_only & request)}, the topic tables {show(only)}")
    for service in sorted(set(BASES) - named):
        faults.append(f"request form: {service} has no row in the summary")
    return faults


# ---- what scripts/run starts ----

held = lru_cache(maxsize=None)(check_commands.held)


def run_faults(root, documented):
    faults = []
    served = held(root)
    for row in documented.get(("table", "run"), []):
        if len(row) < 4:
            continue
        name = (codes(row[0]) or [""])[0]
        if not os.path.isfile(os.path.join(root, "scripts/run.d", name + ".sh")):
            faults.append(f"run: `{name}`: no scripts/run.d/{name}.sh")
        for cell in row[1:]:
            for text in codes(cell):
                for word in text.split():
                    if word.startswith("ulvo/"):
                        faults += topic_fault(word.strip("'"), served, documented)
                    elif re.fullmatch(r"(?:sim|tests|lotvar|tools|scripts)/[\w./-]*", word):
                        faults += path_fault(root, word)
    return faults


def path_fault(root, path):
    """A source path, or a program built from the folder it names."""
    if os.path.exists(os.path.join(root, path)) or os.path.isdir(os.path.join(root, os.path.dirname(path))):
        return []
    return [f"run: `{path}` does not exist"]


def topic_fault(topic, served, documented):
    """A topic of the try column: a base's command (`...`: any below),
    `#` (the base), or `<command>/request/<id>` where the table serves it."""
    for base, commands in served.items():
        if topic != base and not topic.startswith(base + "/"):
            continue
        rest = topic[len(base) + 1:]
        if rest in ("", "#"):
            return []
        request = re.fullmatch(r"(.+)/request/[^/]+", rest)
        command = request.group(1) if request else rest
        if command.endswith("/..."):
            known = any(c.startswith(command[:-3]) for c in commands)
        else:
            known = command in commands or (base == "ulvo/tenvik" and command.rsplit("/", 1)[-1] in ("get", "set"))
        if not known:
            return [f"run: `{topic}`: {base} serves no command {command}"]
        if request:
            rows = [r for r in documented.get(("topics", base), []) if command in codes(r[0])]
            if not any("response/<id>" in codes(r[2]) for r in rows if len(r) > 2):
                return [f"run: `{topic}`: {command} is not served in the request form"]
        return []
    return [f"run: `{topic}`: under no service's base"]


# ---- troubleshooting ----

PRODUCT = ["lib", "src", "tenvik", "dovrel", "savren", "vaduzided", "rivane", "ostrel", "lotvar", "orsine",
           "platform", "nolvex", "halvik"]
# Where a quoted log line holds a value of the moment.
PLACEHOLDER = re.compile(r"<[^>]*>|\.\.\.|\bN\b|\[::1\]:\d+|\b\d+(?:\.\d+){3}(?::\d+)?|\(\s*\)")


@lru_cache(maxsize=None)
def product_text(root):
    """The product's sources (tests left out) as one text, adjacent string
    literals joined."""
    parts = []
    for top in PRODUCT:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if d not in ("tests", "node_modules")]
            for f in files:
                if f.endswith((".cpp", ".h", ".c")):
                    with open(os.path.join(folder, f), encoding="utf-8", errors="replace") as fh:
                        parts.append(fh.read())
    text = "\n".join(parts)
    return re.sub(r'"\s*\n\s*(?:\+\s*)?"', "", text)


def pieces(line):
    return [p.strip() for p in PLACEHOLDER.split(line) if len(p.strip()) >= 6]


def missing(piece, text):
    """The parts of a piece that the text lacks: the piece whole, else each
    of its parts between the punctuation where a source joins a line of
    parts (brackets, quotes, `=`, `;`, `: ` before a capital)."""
    if piece in text:
        return []
    parts = [p.strip(" :;,.") for p in re.split(r"[()'=\[\];]|: (?=[A-Z%])", piece)]
    return [p for p in parts if len(p) >= 6 and re.search(r"[A-Za-z]", p) and p not in text]


# Texts a log line quotes that the system writes, or a published document.
NOT_LOGGED = re.compile(r"^\{|^No such file or directory$")


def troubleshooting_faults(root, documented):
    faults = []
    text = product_text(root)
    rows = documented.get(("table", "troubleshooting"), [])
    if not rows:
        return ["troubleshooting: no table"]
    for row in rows:
        for line in codes(row[0]):
            if NOT_LOGGED.search(line):
                continue
            for piece in pieces(line):
                for part in missing(piece, text):
                    faults.append(f"troubleshooting: `{line}`: '{part}' is written by no source of the product")
    return faults


# ---- programs ----

# Per program: (arguments, what the README's exit cell says of that case,
# a regular expression whose group is the status it gives). FILE is a
# settings file that is not JSON, MISSING one in a folder that does not exist.
BAD_COMMAND_LINES = {
    "tenvik": [(["--zzz"], r"(\d+) an unknown option"), (["-p", "x"], r"(\d+) a value that is not a number"),
               (["-p", "99999"], r"(\d+) a value out of range"), (["--verbose", "9"], r"(\d+) a value out of range"),
               (["-p"], r"(\d+) an option without its value")],
    "dovrel": "tenvik",
    "vaduzided": [(["--zzz"], r"(\d+) an unknown option"), (["--verbose", "x"], r"(\d+) a value that is not a number"),
                  (["--verbose", "9"], r"(\d+) a value out of range"), (["--verbose"], r"(\d+) an option without its value")],
    "savren": [(["--zzz"], r"(\d+) on a bad option"), (["stray"], r"(\d+) on a bad option or an argument no option takes"),
               (["-f", "MISSING"], r"(\d+) when another copy runs or its settings file's folder does not exist"),
               (["-f", "FILE"], r"exits (\d+): `ERROR: The config file")],
    "rivane": [(["--zzz"], r"(\d+) on a bad option"), (["-p", "99999"], r"(\d+) on a bad option \(.*value out of range")],
    "ostrel": [(["--zzz"], r"(\d+) on a bad option"), (["-v", "9"], r"(\d+) on a bad option.*a level that is no number")],
    "lotvar": [(["-x"], r"(\d+) on a bad option"), (["-v", "9"], r"(\d+) on a bad option.*a level that is no number")],
    "orsine": [(["--zzz"], r"(\d+) on a bad option"), (["-b", "0"], r"(\d+) on a bad option, a value out of range")],
}
# The binary of each program in the build, and its main source file.
BINARIES = {}
SIGNALS = {"tenvik": ["tenvik", "lib/Vestra/src"], "dovrel": ["dovrel", "lib/Vestra/src"],
           "savren": ["savren", "lib/Vestra/src"], "vaduzided": ["vaduzided", "lib/Vestra/src"],
           "rivane": ["rivane", "src/lib/Rivane", "lib/Vestra/src"], "ostrel": ["ostrel", "lib/Vestra/src"],
           "lotvar": ["lotvar"], "orsine": ["orsine", "lib/Vestra/src"]}


def row_cells(documented):
    """{program: {column: cell}}, "as <Program>" replaced by that row's cell."""
    rows = documented.get(("table", "programs"), [])
    if not rows:
        return {}
    header = ["program", "log level", "other options", "exit status", "stops on", "settings"]
    out = {}
    for row in rows:
        name = (codes(row[0]) or [""])[0]
        out[name] = dict(zip(header, row))
    for cells in out.values():
        for column, cell in cells.items():
            m = re.fullmatch(r"as (\w+)", cell.strip())
            if m and m.group(1).lower() in out:
                cells[column] = out[m.group(1).lower()][column]
    return out


def run_program(binary, args, folder, limit=20):
    try:
        done = subprocess.run([binary] + args, cwd=folder, capture_output=True, text=True, timeout=limit,
                              stdin=subprocess.DEVNULL, env=dict(os.environ, ULVO_LOG="stderr"))
        return done.returncode, done.stdout + done.stderr
    except subprocess.TimeoutExpired as e:
        return None, f"still running after {limit} s: {e}"


# {(build, program): (help text, {arguments: (status, printed)})}: each
# program is run once per process, whatever the README says.
_OBSERVED = {}


def observe(build, program, trials):
    key = (build, program)
    if key in _OBSERVED:
        return _OBSERVED[key]
    built = os.path.join(build, BINARIES.get(program, program))
    if not os.path.isfile(built):
        _OBSERVED[key] = None
        return None
    folder = tempfile.mkdtemp(prefix=f"readme-{program}.")
    try:
        # A copy of its own: some keep their files beside the program.
        binary = os.path.join(folder, os.path.basename(built))
        shutil.copy2(built, binary)
        with open(os.path.join(folder, "bad.json"), "w", encoding="utf-8") as f:
            f.write("{ not json")
        places = {"FILE": os.path.join(folder, "bad.json"), "MISSING": os.path.join(folder, "none", "x.json")}
        runs = {}
        for args, _ in [(["-h"], None)] + trials:
            status, text = run_program(binary, [places.get(a, a) for a in args], folder)
            runs[tuple(args)] = (status, text.replace(folder + "/", ""))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    _OBSERVED[key] = runs
    return runs


def program_faults(root, build, documented):
    faults = []
    cells = row_cells(documented)
    if not cells:
        return ["programs: no table"]
    for program in BAD_COMMAND_LINES:
        if program not in cells:
            faults.append(f"programs: `{program}` has no row")
    for program, row in sorted(cells.items()):
        trials = BAD_COMMAND_LINES.get(program)
        if trials is None:
            faults.append(f"programs: `{program}`: no such program")
            continue
        if isinstance(trials, str):
            trials = BAD_COMMAND_LINES[trials]
        runs = observe(build, program, trials)
        if runs is None:
            faults.append(f"programs: `{program}`: not built in {build}")
            continue
        if runs[("-h",)][0] != 0:
            faults.append(f"programs: `{program} -h`: exit status {runs[('-h',)][0]}, documented 0")
        printed = ""
        for args, claim in trials:
            status, text = runs[tuple(args)]
            printed += text
            line = " ".join([program] + args)
            m = re.search(claim, row["exit status"] + " | " + row["settings"])
            if m is None:
                faults.append(f"programs: `{line}`: the row does not say what it does (/{claim}/)")
            elif status != int(m.group(1)):
                faults.append(f"programs: `{line}`: exit status {status}, documented {m.group(1)}")
        # The settings column's messages where a trial gives the program such a file.
        quoted_cells = [row["exit status"]] + [row["settings"]] * any("FILE" in args for args, _ in trials)
        for cell in quoted_cells:
            for quoted in codes(cell):
                for piece in pieces(quoted):
                    for part in missing(piece, printed):
                        faults.append(f"programs: `{program}`: '{part}' is printed by none of its bad command lines")
        for cell in (row["log level"], row["other options"]):
            for option in re.findall(r"`(--?[A-Za-z][\w-]*)", cell):
                option = re.sub(r"^-(\w)\1+$", r"-\1", option)  # -vv: -v counted
                if not re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])", runs[("-h",)][1]):
                    faults.append(f"programs: `{program}`: option {option} is not in its -h text")
        sources = source_text(root, tuple(SIGNALS.get(program, [])))
        for signal in re.findall(r"\bSIG[A-Z0-9]+\b", row["stops on"]):
            if signal not in sources:
                faults.append(f"programs: `{program}`: {signal} is handled nowhere in its sources")
    return faults


@lru_cache(maxsize=None)
def source_text(root, folders):
    parts = []
    for top in folders:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if d != "tests"]
            for f in files:
                if f.endswith((".cpp", ".h")):
                    with open(os.path.join(folder, f), encoding="utf-8", errors="replace") as fh:
                        parts.append(fh.read())
    return "\n".join(parts)


def offline_faults(root, documented):
    """Every check of this file that runs no program."""
    return request_faults(documented) + run_faults(root, documented) + troubleshooting_faults(root, documented)


def main():
    root = sys.argv[1]
    with open(sys.argv[2], encoding="utf-8") as f:
        documented = tables(f.read())
    faults = offline_faults(root, documented)
    if len(sys.argv) > 3:
        faults += program_faults(root, sys.argv[3], documented)
    return report(faults, f"other tables: {len(faults)} differences")


if __name__ == "__main__":
    sys.exit(main())
