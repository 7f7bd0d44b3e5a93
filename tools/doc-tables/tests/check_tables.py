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
import atexit
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from readme_tables import code, codes, report, tables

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
    return [p.strip() for p in PLACEHOLDER.split(line) if len(p.strip()) >= 3]


LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


@lru_cache(maxsize=None)
def product_literals(root):
    """The string literals of the product's sources, one a line, those a
    source writes side by side joined: the texts its log lines are made of."""
    text = re.sub(r'"\s*(?:\+\s*)?"', "", product_text(root))
    return "\n".join(m.group(1).replace('\\"', '"') for m in LITERAL.finditer(text))


def missing(piece, text):
    """The parts of a piece that the text lacks: the piece whole, else each
    of its parts between the punctuation where a source joins a line of
    parts (brackets, quotes, `=`, `;`, `: ` before a capital)."""
    if piece in text:
        return []
    parts = [p.strip(" :;,.") for p in re.split(r"[()'=\[\];]|: (?=[A-Z%])", piece)]
    return [p for p in parts if len(p) >= 3 and re.search(r"[A-Za-z]{2}", p) and p not in text]


# Texts a log line quotes that the system writes, or a published document.
NOT_LOGGED = re.compile(r"^\{|^No such file or directory$")


def troubleshooting_faults(root, documented):
    faults = []
    text = product_literals(root)
    rows = documented.get(("table", "troubleshooting"), [])
    if not rows:
        return ["troubleshooting: no table"]
    for row in rows:
        for line in codes(row[0]):
            if NOT_LOGGED.search(line):
                continue
            for piece in pieces(line):
                for part in missing(piece, text):
                    faults.append(f"troubleshooting: `{line}`: '{part}' is in no text of the product's sources")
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
# A second copy: each program run with its settings file's lock held (LOCKED).
for _program, _cases in BAD_COMMAND_LINES.items():
    if isinstance(_cases, list):
        _cases.append((["LOCKED"], r"(\d+) (?:when|on) [^;]*?another copy runs"))
# The settings file each locks when started from its folder without -f.
LOCK_FILES = {"tenvik": "tenvik.json", "dovrel": "dovrel.json", "savren": "savren.json",
              "vaduzided": "vaduzided.json", "rivane": "rivane.conf", "ostrel": "ostrel.conf",
              "lotvar": "Lotvar.conf", "orsine": "orsine.json"}
# A settings file that is not JSON, where the program reads it (FILE given
# with -f, or its own file beside it), and the device missing so that it
# stops once the file is handled: (arguments, the file, seconds it may run).
# Tenvik and Dovrel read their file once their device answers: not tried.
FILE_TRIALS = {"savren": (["-f", "FILE"], "bad.json", 20),
               "rivane": (["MISSING"], "rivane.conf", 5),
               "orsine": (["MISSING"], "orsine.json", 20)}
# Runs that show a troubleshooting row's line and its exit status.
TROUBLE_TRIALS = {"tenvik": [["-d", "MISSING"]], "dovrel": [["-d", "MISSING"]]}
# Rows whose exit status no run here shows, and why.
UNTRIED = {"Address already in use": "the port is bound after the device answers"}
# Programs that take their lock before they read every option (and change
# nothing outside their folder when started).
LOCK_FIRST = {"lotvar"}
LEVELS = {"0": "errors", "1": "warnings", "2": "info", "3": "debug"}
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


# {(build, program): folder}: a copy of each program in a folder of its own,
# made once per process (some keep their files beside the program).
_FOLDERS = {}
# {(build, program, arguments): (status, printed, the file's text or None, a .bak kept)}
_RUNS = {}


def folder_of(build, program):
    key = (build, program)
    if key not in _FOLDERS:
        built = os.path.join(build, BINARIES.get(program, program))
        if not os.path.isfile(built):
            _FOLDERS[key] = None
        else:
            folder = tempfile.mkdtemp(prefix=f"readme-{program}.")
            atexit.register(shutil.rmtree, folder, True)
            shutil.copy2(built, os.path.join(folder, os.path.basename(built)))
            with open(os.path.join(folder, "bad.json"), "w", encoding="utf-8") as f:
                f.write("{ not json")
            _FOLDERS[key] = folder
    return _FOLDERS[key]


def run_case(build, program, args, bad_file=None, limit=20):
    """One run of the program from its folder: FILE is a settings file that is
    not JSON, MISSING a path in a folder that does not exist, LOCKED holds its
    settings file's lock during the run; bad_file: a file not JSON put where
    the program reads its settings, in a fresh folder, observed after the run."""
    key = (build, program, tuple(args), bad_file)
    if key in _RUNS:
        return _RUNS[key]
    base = folder_of(build, program)
    if base is None:
        return None
    folder = base
    if bad_file:
        folder = tempfile.mkdtemp(prefix=f"readme-{program}-file.")
        atexit.register(shutil.rmtree, folder, True)
        for name in os.listdir(base):
            shutil.copy2(os.path.join(base, name), folder)
        with open(os.path.join(folder, bad_file), "w", encoding="utf-8") as f:
            f.write("{ not json")
    places = {"FILE": os.path.join(folder, "bad.json"), "MISSING": os.path.join(folder, "none", "x.json")}
    lock = None
    if "LOCKED" in args:
        lock = os.open(os.path.join(folder, LOCK_FILES[program] + ".instance"), os.O_RDONLY | os.O_CREAT, 0o600)
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    try:
        binary = os.path.join(folder, os.path.basename(BINARIES.get(program, program)))
        status, text = run_program(binary, [places.get(a, a) for a in args if a != "LOCKED"], folder, limit)
    finally:
        if lock is not None:
            os.close(lock)
    content, kept = None, False
    if bad_file:
        with open(os.path.join(folder, bad_file), encoding="utf-8", errors="replace") as f:
            content = f.read()
        kept = os.path.exists(os.path.join(folder, bad_file + ".bak"))
    _RUNS[key] = (status, text.replace(folder + "/", ""), content, kept)
    return _RUNS[key]


def observe(build, program, trials):
    """{arguments: (status, printed)} of -h and each trial; None when not built."""
    runs = {}
    for args, _ in [(["-h"], None)] + trials:
        run = run_case(build, program, args)
        if run is None:
            return None
        runs[tuple(args)] = run[:2]
    return runs


def level_faults(build, program, row, runs, documented):
    """The log level column: a default and each counted `-v` name the level
    the program takes ("Log level is N." where it says so; else its -h text,
    or for Lotvar its settings' log/level)."""
    faults = []
    cell = row["log level"]
    shown = lambda args: re.search(r"Log level is (\d)\.", run_case(build, program, ["LOCKED"] + args)[1])
    default = re.search(r"\bdefault (\w+)", cell)
    if default:
        seen = shown([])
        if seen:
            got = LEVELS.get(seen.group(1))
        else:
            m = re.search(r"(\d)=\w+\(default\)|[Dd]efault(?: is|:)? '?(\d)", runs[("-h",)][1])
            got = (m.group(1) or m.group(2)) if m else None
            if got is None and program == "lotvar":
                # Its level is a setting: the settings table's default (checked against the program).
                got = documented_defaults(documented).get("log/level")
        if got is not None and default.group(1) not in (got, next((k for k, v in LEVELS.items() if v == got), "")):
            faults.append(f"programs: `{program}`: log level documented as default {default.group(1)}, "
                          f"the program's is {got}")
        elif got is None:
            faults.append(f"programs: `{program}`: its default log level is shown neither by it nor in its -h text")
    for flags, name in re.findall(r"`(-v+)` (errors|warnings|info|debug)\b", cell):
        seen = shown([flags])
        if seen is None or LEVELS.get(seen.group(1)) != name:
            faults.append(f"programs: `{program}`: `{flags}` documented as {name}, the program takes "
                          f"{LEVELS.get(seen.group(1)) if seen else 'no level it shows'}")
    return faults


def range_faults(build, program, row, refused):
    """Each option of the first two columns written with its range, `-p PORT`
    (1-65535) or `--verbose N` (0 errors ... 3 debug): its bounds are taken
    (the program goes on to its lock, held here) and one past either is
    refused with the status of a bad option."""
    faults = []
    cells = row["log level"] + " " + row["other options"]
    claims = re.findall(r"`(--?[A-Za-z][\w-]*) [A-Z]+` \((-?\d+)-(\d+)\)", cells)
    claims += re.findall(r"`(--?[A-Za-z][\w-]*) [A-Z]+` \((\d+) \w+ \.\.\. (\d+) \w+", cells)
    for option, lo, hi in claims:
        lo, hi = int(lo), int(hi)
        for value, taken in ((lo - 1, False), (lo, True), (hi, True), (hi + 1, False)):
            status, text = run_case(build, program, ["LOCKED", option, str(value)])[:2]
            if not taken and "Not started" in text and program in LOCK_FIRST:
                # It takes its lock before it reads that option: tried alone.
                status, text = run_case(build, program, [option, str(value)])[:2]
            if taken and "Not started" not in text:
                faults.append(f"programs: `{program} {option} {value}`: refused (status {status}), documented "
                              f"in the range {lo}-{hi}")
            if not taken and (status != refused or "Not started" in text):
                faults.append(f"programs: `{program} {option} {value}`: status {status}, documented out of "
                              f"the range {lo}-{hi} (a bad option: {refused})")
    return faults


def file_faults(build, program, cell):
    """The settings-file column, where a run shows it: the file kept as
    `<file>.bak`, the defaults written (the file then JSON), or the file
    left as it is; "exits N" is the status."""
    if program not in FILE_TRIALS:
        return []
    args, name, limit = FILE_TRIALS[program]
    status, _, content, kept = run_case(build, program, args, bad_file=name, limit=limit)
    faults = []
    says_kept = bool(re.search(r"kept as `[^`]*\.bak`", cell))
    if says_kept != kept:
        faults.append(f"programs: `{program}`: a settings file that is not JSON is "
                      f"{'kept' if kept else 'not kept'} as .bak, documented '{cell}'")
    try:
        json.loads(content)
        written = True
    except ValueError:
        written = False
    if "defaults written" in cell and not written:
        faults.append(f"programs: `{program}`: the defaults are not written, documented '{cell}'")
    if "left as it is" in cell and content != "{ not json":
        faults.append(f"programs: `{program}`: the file is not left as it is, documented '{cell}'")
    m = re.search(r"\bexits (\d+)", cell)
    if m and status != int(m.group(1)):
        faults.append(f"programs: `{program}`: a settings file that is not JSON: exit status {status}, "
                      f"documented {m.group(1)}")
    return faults


def prose_program_faults(build, cells, text):
    """What the text says of every program: the options the programs
    table's opening names ("Every program takes `-h` ... `-e` ...; `-f
    FILE`") are in each one's -h text, and "A second copy ... exits at once
    with status N" is each one's status with its lock held."""
    faults = []
    opening = re.search(r"^## Programs: options, exit codes, signals\n(.*?)^<!--", text, re.M | re.S)
    options = re.findall(r"`(-[A-Za-z])\b", opening.group(1)) if opening else []
    second = re.search(r"A second copy [^.]*? exits at once with status (\d+)", text)
    for program in sorted(cells):
        if program not in BAD_COMMAND_LINES:
            continue
        helped = run_case(build, program, ["-h"])[1]
        for option in options:
            if not re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])", helped):
                faults.append(f"programs: every program takes {option}, documented; `{program} -h` names none")
        if second:
            status = run_case(build, program, ["LOCKED"])[0]
            if status != int(second.group(1)):
                faults.append(f"one copy per device: `{program}` as a second copy exits {status}, "
                              f"documented {second.group(1)}")
    return faults


def trouble_exit_faults(build, documented):
    """A troubleshooting row's exit status, "(Tenvik exits 1)", "exit status
    1": each program it names (every program where it names none) whose run
    shows the row's line ends with that status."""
    faults = []
    names = {p.capitalize(): p for p in LOCK_FILES}
    for row in documented.get(("table", "troubleshooting"), []):
        claim = re.search(r"((?:[A-Z][a-z]+, )*[A-Z][a-z]+)? exits? (\d+)\)|exit status (\d+)", row[0])
        if not claim or any(k in row[0] for k in UNTRIED):
            continue
        status = int(claim.group(2) or claim.group(3))
        programs = [names[n] for n in re.split(r", ", claim.group(1)) if n in names] if claim.group(1) else list(names.values())
        first = pieces(codes(row[0])[0])[0]
        for program in programs:
            runs = [run_case(build, program, args) for args in [["LOCKED"]] + TROUBLE_TRIALS.get(program, [])]
            shown = [r for r in runs if r is not None and first in r[1]]
            if not shown:
                faults.append(f"troubleshooting: `{first}`: no run of {program} shows it")
            for r in shown:
                if r[0] != status:
                    faults.append(f"troubleshooting: `{first}`: {program} exits {r[0]}, documented {status}")
    return faults


def program_faults(root, build, documented, readme=""):
    faults = []
    cells = row_cells(documented)
    if not cells:
        return ["programs: no table"]
    for program in BAD_COMMAND_LINES:
        if program not in cells:
            faults.append(f"programs: `{program}` has no row")
    unbuilt = []
    for program, row in sorted(cells.items()):
        trials = BAD_COMMAND_LINES.get(program)
        if trials is None:
            faults.append(f"programs: `{program}`: no such program")
            continue
        if isinstance(trials, str):
            trials = BAD_COMMAND_LINES[trials]
        runs = observe(build, program, trials)
        if runs is None:
            unbuilt.append(program)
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
        faults += level_faults(build, program, row, runs, documented)
        refused = re.search(r"(\d+) a value out of range", row["exit status"]) or re.search(
            r"(\d+) on a bad option", row["exit status"])
        faults += range_faults(build, program, row, int(refused.group(1)) if refused else runs[tuple(trials[0][0])][0])
        faults += file_faults(build, program, row["settings"])
        sources = source_text(root, tuple(SIGNALS.get(program, [])))
        for signal in re.findall(r"\bSIG[A-Z0-9]+\b", row["stops on"]):
            if signal not in sources:
                faults.append(f"programs: `{program}`: {signal} is handled nowhere in its sources")
    if not unbuilt:
        faults += trouble_exit_faults(build, documented) + prose_program_faults(build, cells, readme)
    if unbuilt:
        faults.append(f"programs: {', '.join(unbuilt)} not built in {build}: build them with "
                      f"`cmake --build {build} --target docs_programs` (every program the docs tests run)")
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


# ---- who listens to whom ----

def documented_defaults(documented):
    """{setting: its default's first `code`} of every README settings table."""
    return {code(row[0]): code(row[2]) for (kind, _), rows in documented.items() if kind == "settings"
            for row in rows if len(row) > 2 and code(row[0])}


def setting_names(cell):
    """The settings a cell names: `locsub/gpsInfo`, `gpsStatus` (the first's
    group carried on), `locpub/sim...` (every setting it starts)."""
    names, group = [], ""
    for name in codes(cell):
        if name.startswith("ulvo/") or "<" in name:
            continue
        if "/" in name:
            group = name.rsplit("/", 1)[0]
        elif group:
            name = f"{group}/{name}"
        names.append(name)
    return names


def named_settings(name, settings):
    if name.endswith("..."):
        return [k for k in settings if k.startswith(name[:-3])]
    return [name] if name in settings else []


def published(root, topic):
    """A topic a service publishes: its base and the rest as a text of its sources."""
    for base, (folders, _) in PUBLISHERS.items():
        if topic.startswith(base + "/") and f'"{topic[len(base) + 1:]}"' in source_text(root, folders):
            return True
    return False


PUBLISHERS = {"ulvo/tenvik": (("tenvik", "lib/Vestra/src"), "Tenvik"), "ulvo/network": (("ostrel",), "Ostrel"),
              "ulvo/rfid": (("rivane", "src/lib/Rivane"), "Rivane")}


def listener_faults(root, documented):
    """Each row's topics are the defaults of the settings its "set by"
    column names (which must be documented), or, after "publishes on", a
    topic of that service's sources; the names of its "for" column are
    texts of the product."""
    faults = []
    rows = documented.get(("table", "listeners"), [])
    if not rows:
        return ["listeners: no table"]
    settings = documented_defaults(documented)
    literals = product_literals(root)
    for row in rows:
        if len(row) < 4:
            continue
        what = f"listeners: {row[0]}"
        keys = []
        for name in setting_names(row[3]) + [n for n in setting_names(row[1]) if "/" in n]:
            found = named_settings(name, settings)
            if not found:
                faults.append(f"{what}: `{name}` is no documented setting")
            keys += found
        topics = {settings[k] for k in keys if (settings[k] or "").startswith("ulvo/")}
        for cell in (row[1], row[3]):
            told = set(re.findall(r"publishes on `([^`]*)`|set it to `([^`]*)`", cell))
            told = {t for pair in told for t in pair if t}
            for topic in (t for t in codes(cell) if t.startswith("ulvo/")):
                if topic in told:
                    if not published(root, topic):
                        faults.append(f"{what}: `{topic}` is published by no service")
                elif cell is not row[1]:
                    continue
                elif not topics:
                    # Settings that name no topic: the topic is a command a service serves.
                    faults += [f"{what}: {fault}" for fault in topic_fault(topic, held(root), documented)]
                elif topic not in topics and not (
                        topic.endswith("/...") and any(d.startswith(topic[:-3]) for d in topics)):
                    faults.append(f"{what}: `{topic}` is the default of none of {', '.join(keys)}")
        for name in codes(row[2]):
            if "/" not in name and "<" not in name and name not in literals:
                faults.append(f"{what}: `{name}` is in no text of the product's sources")
    return faults


# ---- ports and modes in the prose ----

def sections(text):
    """[(the settings table's name, the text)] of each ### section that has one."""
    out = []
    for part in re.split(r"^### ", text, flags=re.M)[1:]:
        part = re.split(r"^## ", part, flags=re.M)[0]
        m = re.search(r"^<!-- settings (\S+) -->", part, re.M)
        if m:
            out.append((m.group(1), part))
    return out


PORT_CLAIM = re.compile(r"127\.0\.0\.1:(\d+)|\bport (\d+)|\b(\d+) by default|\bTCP\b[^|;]*? on (\d+)")


def port_faults(text, documented):
    """A port a service's section states (127.0.0.1:N, "port N", "N by
    default") and the run table's "TCP ... on N" is a port default of that
    service's settings table (the broker's 1883 aside)."""
    faults = []
    run = {code(r[0]): r[1] for r in documented.get(("table", "run"), []) if len(r) > 1}

    def ports(name):
        return {code(r[2]) for r in documented.get(("settings", name), [])
                if len(r) > 2 and re.search(r"port$", code(r[0]) or "")}

    claims = [(name, body) for name, body in sections(text)] + [(name, cell) for name, cell in run.items()]
    for name, body in claims:
        body = re.sub(r"^<!-- settings .*", "", body, flags=re.M | re.S)  # the table itself is checked
        for m in PORT_CLAIM.finditer(body):
            port = next(g for g in m.groups() if g)
            if port != "1883" and port not in ports(name):
                faults.append(f"ports: {name}: port {port} is no port default of its settings "
                              f"({', '.join(sorted(p for p in ports(name) if p)) or 'none'})")
    return faults


@lru_cache(maxsize=None)
def product_modes(root):
    """The file modes the product's code gives (octal numbers outside comments)."""
    code_text = re.sub(r"//[^\n]*|/\*.*?\*/", "", product_text(root), flags=re.S)
    return set(re.findall(r"\b0[0-7]{3}\b", code_text))


def mode_faults(root, text):
    return [f"modes: `mode {m}` is a mode the product gives no file"
            for m in sorted(set(re.findall(r"\bmode (0[0-7]{3})\b", text))) if m not in product_modes(root)]


def offline_faults(root, documented, text=""):
    """Every check of this file that runs no program."""
    return (request_faults(documented) + run_faults(root, documented) + troubleshooting_faults(root, documented)
            + listener_faults(root, documented) + port_faults(text, documented) + mode_faults(root, text))


def main():
    root = sys.argv[1]
    with open(sys.argv[2], encoding="utf-8") as f:
        text = f.read()
    documented = tables(text)
    faults = offline_faults(root, documented, text)
    if len(sys.argv) > 3:
        faults += program_faults(root, sys.argv[3], documented, text)
    return report(faults, f"other tables: {len(faults)} differences")


if __name__ == "__main__":
    sys.exit(main())
