#!/usr/bin/env python3
"""Checks the README's tables beside the topic and settings tables against
the programs and their sources.

usage: check_tables.py SOURCE_DIR README.md [BUILD_DIR]

- `run` (the services scripts/run starts): each service has its file in
  scripts/run.d/; every topic its "try" column names is a command a service
  serves (`.../request/<id>`: in the request form, which its topic table
  documents; a plain topic: no command served only in that form), every
  path it names exists.
- `requests` (the request form's summary): what each row says the service
  serves in the request form, and only in it, is what its topic tables say
  (which check_commands.py compares with the programs).
- `troubleshooting`: every log line of the first column is written by the
  sources as the line has it (`unwritten`): each piece of its text between
  placeholders (`<...>`, `N`, `...`, addresses and numbers), part by part.
- `listeners`, a settings row's set member, and the error topics and exit
  statuses the running text states; the texts it quotes with placeholders
  (written by the sources as quoted), the whole topics it names (served,
  published or a setting's default) and the retained flags its
  "Published:" texts give (those the sources publish with).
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
import time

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
        elif command in forms(documented).get(base, (set(), set()))[1]:
            # Served only as <command>/request/<id>: the plain topic goes unanswered.
            return [f"run: `{topic}`: {command} is served only in the request form"]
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


DELIMITER = re.compile(r"([()'=\[\];]|: (?=[A-Z%]))")
WORD = re.compile(r"[A-Za-z][\w-]*")


def unwritten(line, literals, sources):
    """The parts of a log line that the product's sources do not write as
    the line has them. Each piece between placeholders is split where a
    source joins a line of parts (brackets, quotes, `=`, `;`, `: ` before a
    capital); a part of several words is in a literal beside its delimiter
    (one side is enough: the other may be another literal's), or is a
    literal of its own (a name table's); a single word is in the sources
    within a statement of a word next to it in the line, so that one word
    changed does not pass for another literal's."""
    bare = r"(?<![\w])", r"(?![\w])"
    words = [(m.start(), m.group(0)) for m in WORD.finditer(PLACEHOLDER.sub(lambda m: " " * len(m.group(0)), line))]
    out = []
    offset = 0
    for piece in [p for p in PLACEHOLDER.split(line)]:
        start = line.index(piece, offset)
        offset = start + len(piece)
        if len(piece.strip()) < 2:
            continue
        if re.search(bare[0] + re.escape(piece.strip()) + bare[1], literals):
            continue
        tokens = DELIMITER.split(piece)
        at = start
        for k, token in enumerate(tokens):
            here, at = at, at + len(token)
            core = token.strip(" :;,.")
            if k % 2 or len(core) < 2 or not re.search(r"[A-Za-z]{2}", core):
                continue
            left = tokens[k - 1].strip() if k > 0 else ""
            right = tokens[k + 1].strip() if k + 1 < len(tokens) else ""
            if " " in core or re.search(r"[a-z][A-Z]", core):
                edges = [(re.escape(left) + r"\s*" if left else bare[0]) + re.escape(core) + bare[1],
                         bare[0] + re.escape(core) + (r"\s*" + re.escape(right) if right else bare[1]),
                         r"^\s*" + re.escape(core) + r"\s*$"]
                if not any(re.search(e, literals, re.M) for e in edges):
                    out.append(core)
                continue
            # One word: between its two delimiters in a literal, beside a
            # delimiter at a literal's edge (where a source joins parts), or
            # in a statement with the nearest longer word of the line.
            position = here + token.index(core)
            before = [w for p, w in words if p < position and len(w) >= 4][-1:]
            after = [w for p, w in words if p > position and len(w) >= 4][:1]
            word = re.escape(core)
            shapes = [(rf"{re.escape(left)}\s*{word}\s*{re.escape(right)}", literals)] if left and right else []
            shapes += [(rf"^\s*{re.escape(left)}\s*{word}\b", literals)] if left else []
            shapes += [(rf"\b{word}\s*{re.escape(right)}\s*$", literals)] if right else []
            shapes += [(rf"\b{re.escape(b)}\b[^;\n]{{0,120}}?\b{word}\b", sources) for b in before]
            shapes += [(rf"\b{word}\b[^;\n]{{0,120}}?\b{re.escape(a)}\b", sources) for a in after]
            if not any(re.search(shape, where, re.M) for shape, where in shapes):
                out.append(core)
    return out


# Texts a log line quotes that the system writes, a published document, or
# a topic (`error`, `status`).
NOT_LOGGED = re.compile(r"^\{|^No such file or directory$|^[a-z]+$")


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
            for part in unwritten(line, text, product_text(root)):
                faults.append(f"troubleshooting: `{line}`: '{part}' is not written so by the product's sources")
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
# Tenvik and Dovrel read their file once their device answers: Tenvik is
# tried on its simulated board (DEVICE_TRIALS), Dovrel not (its printer
# needs the umockdev test bed).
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


# Programs that read their settings file once their device answers: the
# simulator their file trial runs against, on a pseudo-terminal.
DEVICE_TRIALS = {"tenvik": ("sim/lpc/sim_lpc_board", "tenvik.json")}
# Programs whose file trial runs in a device test bed (the bed, then the
# program, as the bed's command): Dovrel writes the defaults back once a
# printer answers behind /dev/printer.
TEST_BEDS = {"dovrel": ("sim/printer/printer_testbed", "dovrel.json")}


@lru_cache(maxsize=None)
def device_file_trial(build, program):
    """(status, printed, the file's text, a .bak kept) of the program on its
    simulated device with a settings file that is not JSON beside it,
    stopped once the file was handled (60 s at most, times the factor)."""
    simulator, name = DEVICE_TRIALS.get(program) or TEST_BEDS[program]
    base = folder_of(build, program)
    if base is None or not os.path.isfile(os.path.join(build, simulator)):
        return None
    folder = tempfile.mkdtemp(prefix=f"readme-{program}-device.")
    atexit.register(shutil.rmtree, folder, True)
    shutil.copy2(os.path.join(base, os.path.basename(BINARIES.get(program, program))), folder)
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write("{ not json")
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
    import test_ports  # pylint: disable=import-outside-toplevel
    factor = max(1, int(os.environ.get("ULVO_TEST_TIME_FACTOR", "1") or "1"))
    limit = 60 * factor
    binary = os.path.join(folder, os.path.basename(BINARIES.get(program, program)))
    # What the program prints, kept beside the folder (the file trial looks at the folder only).
    log = tempfile.NamedTemporaryFile(prefix=f"readme-{program}-device.", suffix=".log", delete=False)
    atexit.register(os.unlink, log.name)
    procs = []
    handled = lambda: os.path.exists(path + ".bak") and json_file(path)
    try:
        end = time.monotonic() + limit
        if program in TEST_BEDS:
            command = [os.path.join(build, simulator), "--", binary, "-e", "-p", str(test_ports.take())]
        else:
            device = os.path.join(folder, "lpc")
            procs.append(subprocess.Popen(["timeout", str(limit + 30), os.path.join(build, simulator), device],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            while not os.path.exists(device) and time.monotonic() < end:
                time.sleep(0.05)
            command = [binary, "-d", device, "-p", str(test_ports.take())]
        procs.append(subprocess.Popen(["timeout", str(limit + 30)] + command, cwd=folder, stdin=subprocess.DEVNULL,
                                      stdout=log, stderr=log, env=dict(os.environ, ULVO_LOG="stderr")))
        while not handled() and procs[-1].poll() is None and time.monotonic() < end:
            time.sleep(0.1)
    finally:
        for proc in reversed(procs):
            proc.terminate()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    with open(path, encoding="utf-8", errors="replace") as f:
        content = f.read()
    with open(log.name, encoding="utf-8", errors="replace") as f:
        printed = f.read()
    log.close()
    return None, printed, content, os.path.exists(path + ".bak")


# The names a troubleshooting row gives the programs of a device trial.
TRIAL_NAMES = {"Tenvik": "tenvik", "Dovrel": "dovrel"}


def device_line_faults(build, documented):
    """The troubleshooting row of a settings file that is not JSON: each line
    it quotes for a program of a device trial ("Dovrel: `...`") is printed by
    that program in the trial, a placeholder (`<file>`) standing for any text."""
    faults = []
    for row in documented.get(("table", "troubleshooting"), []):
        if len(row) < 2 or "not JSON" not in row[1]:
            continue
        for segment in re.split(r";\s+(?=[A-Za-z][\w ]*: `)", row[0]):
            m = re.match(r"(\w+): (.*)", segment, re.S)
            program = TRIAL_NAMES.get(m.group(1)) if m else None
            if program is None:
                continue
            trial = device_file_trial(build, program)
            if trial is None:
                faults.append(f"troubleshooting: `{program}` or its device's simulator is not built in {build}")
                continue
            for quoted in codes(m.group(2)):
                pattern = ".+?".join(re.escape(piece) for piece in re.split(r"<[^<>]*>", quoted))
                if not re.search(pattern, trial[1]):
                    faults.append(f"troubleshooting: `{program}` with a settings file that is not JSON prints "
                                  f"no line `{quoted}`")
    return faults


def json_file(path):
    try:
        with open(path, encoding="utf-8") as f:
            json.load(f)
        return True
    except (OSError, ValueError):
        return False


def file_faults(build, program, cell):
    """The settings-file column, where a run shows it: the file kept as
    `<file>.bak`, the defaults written (the file then JSON), or the file
    left as it is; "exits N" is the status."""
    if program in DEVICE_TRIALS or program in TEST_BEDS:
        trial = device_file_trial(build, program)
        if trial is None:
            return [f"programs: `{program}`: it or its device's simulator is not built in {build}"]
        status, _, content, kept = trial
    elif program not in FILE_TRIALS:
        return []
    else:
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
    if m and status is None:
        faults.append(f"programs: `{program}`: runs on with a settings file that is not JSON, documented '{cell}'")
    elif m and status != int(m.group(1)):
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


# A troubleshooting row's exit status: "(Tenvik exits 1)", "(Dovrel exits
# 1; ...", "(..., Tenvik, Dovrel exit 1)", "exit status 1".
TROUBLE_EXIT = re.compile(r"((?:[A-Z][a-z]+, )*[A-Z][a-z]+)? exits? (\d+)[;),.]|exit status (\d+)")


# Exit statuses the text states outside the tables: each claim a
# pattern whose group is the status, and the run that shows it.
EXIT_CLAIM = re.compile(r"\b(?:exits?|exit status|status)\s+(?:at once with status\s+)?(\d+)\b")
PROSE_EXITS = [
    (r"`-h` \(help, exit (\d+)", "every", ["-h"]),
    (r"`-V` prints the version line and exits (\d+)", "every", ["-V"]),
    (r"A second copy [^.]*? exits at once with status (\d+)", "every", ["LOCKED"]),
    (r"\"orsine\.json\" that\s+is not JSON ends it with status (\d+)", "orsine", "FILE_TRIAL"),
    (r"flowctrl 0; one that is not JSON ends it with status (\d+)", "orsine", "FILE_TRIAL"),
    (r"`ERROR: Invalid option\.` and exits (\d+)", "orsine", ["--zzz"]),
    (r"orsine-sim run by hand exits (\d+)", "orsine-sim", "BAD_SCENARIO"),
    (r"failed step prints `STEP: failed: ` and the reader's error and exits (\d+)", "nfc-client", ["MISSING", "info"]),
    (r"bad arguments print the usage and exit (\d+)", "nfc-client", []),
    (r"`--no-build` without a build[^.]*? exits (\d+)", "run", ["--no-build"]),
]
# Claims of the text no run here shows, and why.
PROSE_UNTRIED = [
    (r"`--demo` exits (\d+) only if", "a demonstration's outcome: .ci/run runs `scripts/run --demo`"),
    (r"--demo orsine` prints one line per client step and exits (\d+) only", "as above"),
]


def prose_run(root, build, program, args):
    """The status of one run a claim of the text names."""
    if program == "run":
        empty = tempfile.mkdtemp(prefix="readme-nobuild.")
        atexit.register(shutil.rmtree, empty, True)
        done = subprocess.run([os.path.join(root, "scripts", "run")] + args, capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL, env=dict(os.environ, BUILD_DIR=empty))
        return done.returncode
    if args == "FILE_TRIAL":
        return run_case(build, program, FILE_TRIALS[program][0], bad_file=FILE_TRIALS[program][1],
                        limit=FILE_TRIALS[program][2])[0]
    binary = os.path.join(build, EXTRA_BINARIES.get(program, program))
    if not os.path.isfile(binary):
        return None
    folder = tempfile.mkdtemp(prefix=f"readme-{program}.")
    atexit.register(shutil.rmtree, folder, True)
    env = dict(os.environ, ULVO_LOG="stderr")
    if args == "BAD_SCENARIO":
        with open(os.path.join(folder, "scenario.json"), "w", encoding="utf-8") as f:
            f.write("{ not json")
        env["ORSINE_SCENARIO"] = os.path.join(folder, "scenario.json")
        args = [os.path.join(folder, "none", "rfid")]
    args = [os.path.join(folder, "none", "device") if a == "MISSING" else a for a in args]
    try:
        return subprocess.run([binary] + args, cwd=folder, capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL, env=env).returncode
    except subprocess.TimeoutExpired:
        return None


# Programs the text speaks of beside those of the programs table.
EXTRA_BINARIES = {"nfc-client": "tools/nfc-client/nfc-client", "orsine-sim": "orsine-sim"}


def prose_exit_faults(root, build, cells, text):
    """Every exit status the text states outside the tables is one of the
    claims above, and the run it names ends with it."""
    faults = []
    body = prose(text)
    read = set()
    for pattern, program, args in PROSE_EXITS:
        for m in re.finditer(pattern, body):
            read.add(m.start(1))
            claimed = int(m.group(1))
            programs = sorted(cells) if program == "every" else [program]
            for name in programs:
                if program == "every" and name not in BAD_COMMAND_LINES:
                    continue
                status = (run_case(build, name, args)[0] if program == "every"
                          else prose_run(root, build, name, args))
                if status is None:
                    faults.append(f"text: `{name}` not built in {build} (exit status {claimed} not checked)")
                elif status != claimed:
                    faults.append(f"text: `{name} {' '.join(args) if isinstance(args, list) else args}`: "
                                  f"exit status {status}, documented {claimed} ({m.group(0)})")
    for pattern, _ in PROSE_UNTRIED:
        read |= {m.start(1) for m in re.finditer(pattern, body)}
    for m in EXIT_CLAIM.finditer(body):
        if m.start(1) not in read:
            context = body[max(0, m.start() - 60):m.end()].replace("\n", " ")
            faults.append(f"text: an exit status the check does not read: '...{context}'")
    return faults


def trouble_exit_faults(build, documented):
    """A troubleshooting row's exit status, "(Tenvik exits 1)", "exit status
    1": each program it names (every program where it names none) whose run
    shows the row's line ends with that status."""
    faults = []
    names = {p.capitalize(): p for p in LOCK_FILES}
    for row in documented.get(("table", "troubleshooting"), []):
        claim = re.search(TROUBLE_EXIT, row[0])
        if any(k in row[0] for k in UNTRIED):
            continue
        if not claim:
            if re.search(r"\bexit", row[0]):
                faults.append(f"troubleshooting: `{codes(row[0])[0]}`: an exit status the check cannot read "
                              "(write \"(Program exits N; ...)\" or \"exit status N\")")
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
        faults += device_line_faults(build, documented)
        faults += prose_exit_faults(root, build, cells, readme)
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


# Lotvar's settings of a published or taken topic: their group says which
# half and which way (the groups the program reads for each half).
LOTVAR_GROUPS = {"gpssub/": ("GPS half", "takes"), "locsub/": ("location half", "takes"),
                 "gpspub/": ("GPS half", "publishes"), "locpub/": ("location half", "publishes")}
# The service whose settings a listener's row names.
LISTENER_SERVICES = {"Rivane": "rivane"}


def settings_rows(documented):
    """{setting: (service, its row)} of every README settings table."""
    return {code(row[0]): (name, row) for (kind, name), rows in documented.items() if kind == "settings"
            for row in rows if len(row) > 3 and code(row[0])}


def covered(topic, topics):
    """A topic of the row stands for these defaults: itself, or every one below a `.../...`."""
    return {t for t in topics if t == topic or (topic.endswith("/...") and t.startswith(topic[:-3]))}


def owner_faults(what, listener, listened, keys, rows):
    """Each setting of the "set by" column belongs to the listener: for
    Lotvar's halves a topic that half takes, for another listener a setting
    of its service (of the service whose topic it listens to, for "any broker
    client")."""
    faults = []
    half = re.search(r"Lotvar, (GPS half|location half)", listener)
    service = LISTENER_SERVICES.get(listener) or next(
        (s for t in listened for b, s in LISTENED_BASES.items() if t.startswith(b + "/")), None)
    for key in keys:
        group = next((g for g in LOTVAR_GROUPS if key.startswith(g)), None)
        if half:
            if group is None or LOTVAR_GROUPS[group] != (half.group(1), "takes"):
                faults.append(f"{what}: `{key}` is no topic the {half.group(1)} takes")
        elif service and rows[key][0] != service:
            faults.append(f"{what}: `{key}` is no setting of {service}")
    return faults


LISTENED_BASES = {"ulvo/rfid": "rivane", "ulvo/tenvik": "tenvik", "ulvo/network": "ostrel"}


def listener_faults(root, documented):
    """Each row's topics are exactly the defaults of the settings its "set
    by" column names (documented settings, each the listener's own, see
    owner_faults), "`T` by default" among them; a topic after "publishes on"
    or "set it to" is one of that service's sources; a setting whose default
    is no topic is named in the "listens to" column or its settings row
    names a topic the row listens to. The names of the "for" column are
    texts of the product."""
    faults = []
    rows = documented.get(("table", "listeners"), [])
    if not rows:
        return ["listeners: no table"]
    settings = documented_defaults(documented)
    described = settings_rows(documented)
    literals = product_literals(root)
    for row in rows:
        if len(row) < 4:
            continue
        what = f"listeners: {row[0]}"
        keys, groups = [], []
        for name in setting_names(row[3]):
            found = named_settings(name, settings)
            if not found:
                faults.append(f"{what}: `{name}` is no documented setting")
            keys += found
            groups.append((name, found))
        named_in_row = []
        for name in [n for n in setting_names(row[1]) if "/" in n]:
            found = named_settings(name, settings)
            if not found:
                faults.append(f"{what}: `{name}` is no documented setting")
            named_in_row += found
        topics = {settings[k] for k in keys if (settings[k] or "").startswith("ulvo/")}
        told = set(re.findall(r"publishes on `([^`]*)`|set it to `([^`]*)`", row[1] + " " + row[3]))
        told = {t for pair in told for t in pair if t}
        for topic in told:
            if not published(root, topic):
                faults.append(f"{what}: `{topic}` is published by no service")
        listened = [t for t in codes(row[1]) if t.startswith("ulvo/") and t not in told]
        faults += owner_faults(what, row[0], listened, keys, described)
        for topic in re.findall(r"`([^`]*)` by default", row[1]):
            if topic not in topics:
                faults.append(f"{what}: `{topic}` is the default of none of {', '.join(keys)}")
        if not topics:
            # Settings that name no topic: the topic is a command a service serves.
            for topic in listened:
                faults += [f"{what}: {fault}" for fault in topic_fault(topic, held(root), documented)]
        else:
            for topic in listened:
                if not covered(topic, topics):
                    faults.append(f"{what}: `{topic}` is the default of none of {', '.join(keys)}")
            for topic in sorted(topics - {t for l in listened for t in covered(l, topics)}):
                faults.append(f"{what}: `{topic}` (a default of the \"set by\" settings) is not listened to")
        # Settings of no topic (`name...` counts as one): one of them is named
        # where the row says what is listened to, or its own row names that topic.
        for name, found in groups:
            plain = [k for k in found if not (settings[k] or "").startswith("ulvo/") and k in described
                     and not any(k.startswith(g) for g in LOTVAR_GROUPS)]
            if plain and not any(k in named_in_row or set(codes(described[k][1][3])) & set(codes(row[1]))
                                 for k in plain):
                faults.append(f"{what}: `{name}` sets nothing of what the row listens to")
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


# Where a service's sets read their members under other names than its
# settings file: the source and the function that holds their table.
SET_MEMBERS = {"ostrel": ("ostrel/EngineConnections.cpp", "settingsSchema")}


def prose(text):
    """The README without its tables (each checked on its own)."""
    return "\n".join(line for line in text.splitlines() if not line.startswith("|"))


def prose_faults(root, documented, text):
    """An error topic the text names is one a service publishes its errors
    on: `<base>/error` of a base whose error document is documented (and
    tried live), or the default of one of Lotvar's error topics."""
    faults = []
    topics = {f"{base}/error" for kind, base in documented if kind == "errors"}
    topics |= {default for key, default in documented_defaults(documented).items()
               if re.search(r"(?:/e|E)rror$", key or "") and default}
    for topic in sorted(set(re.findall(r"`(ulvo/[^`<>]*error)`", prose(text)))):
        if topic not in topics:
            faults.append(f"text: `{topic}` is no service's error topic ({', '.join(sorted(topics))})")
    return faults


# ---- what the text says of topics and error texts ----

def spans(text):
    """The `code` spans of the text, a span wrapped over lines joined."""
    return [re.sub(r"\s*\n\s*", " ", m) for m in re.findall(r"`([^`]+)`", text)]


# A text the README quotes as a service writes it, with placeholders: it
# starts with a capital or with "word: ", and is no command line, document,
# or assignment.
QUOTED_TEXT = re.compile(r"^(?:[A-Z]\w*\b(?![=/])|[a-z]\w*: )")


def error_text_faults(root, text):
    """Each text the running text quotes with placeholders (`Invalid value of
    <member>: not a whole number from <min> to <max>`, `Unknown key
    '<member>'`) is written by the product's sources as quoted: each piece
    between the placeholders as a troubleshooting line's (unwritten). A
    path (`mqtt/<key>`, a key of an example) and a number are placeholders."""
    faults = []
    literals, sources = product_literals(root), product_text(root)
    for quoted in sorted(set(spans(prose(text)))):
        if "<" not in quoted or quoted.startswith("{") or not QUOTED_TEXT.match(quoted):
            continue
        line = re.sub(r"\b\w+(?:/[\w<>]+)+", "<path>", quoted)
        line = re.sub(r"(?<![\w-])-?\d+\b", "<n>", line)
        lost = unwritten(line, literals, sources)
        if lost:
            faults.append(f"text: `{quoted}` is not written by the sources as quoted: {lost}")
    return faults


@lru_cache(maxsize=None)
def publications(root):
    """{base: {topic below it: {(qos, retained), ...}}} of what the sources
    say each service publishes: the answers of its commands, the nodes Tenvik
    keeps retained, and the messages Tenvik makes with a topic of its own
    (its events)."""
    out = {}

    def add(base, topic, flags):
        if topic not in ("error", "response/<id>") and isinstance(flags, tuple) and isinstance(flags[0], int):
            out.setdefault(base, {}).setdefault(topic, set()).add(flags)

    for base, commands in check_commands.answers(root).items():
        for published in commands.values():
            for topic, flags in published.items():
                add(base, topic, flags)
    for plain, _ in check_commands.rivane(root).values():
        for topic, flags in (plain or {}).items():
            add("ulvo/rfid", topic, flags)
    for node, qos in check_commands.tenvik_kept(root).items():
        add("ulvo/tenvik", node, (qos, True))
    for topic, retained, qos in re.findall(
            r'MQTT::Message\("([\w/]+)",[^;]*?MQTT::Retained::(\w+), MQTT::QoS::(\w+)\)',
            source_text(root, ("tenvik",))):
        add("ulvo/tenvik", topic, (check_commands.CLIENT_QOS[f"QoS::{qos}"], retained == "Yes"))
    return out


def topic_sections(text):
    """[(base, the text from its topics table to the next one)]."""
    marks = list(re.finditer(r"^<!-- topics (\S+) -->", text, re.M))
    return [(m.group(1), text[m.end():marks[i + 1].start() if i + 1 < len(marks) else len(text)])
            for i, m in enumerate(marks)]


def published_claims(section):
    """[(topics, QoS or None, retained)] of a section's "Published:" text:
    each group of topics (`status`, `info` and `config`) with what its
    brackets say: the QoS it names, and retained when the brackets open with
    it or name it as a flag (", retained"), not when "not retained"."""
    m = re.search(r"Published:(.*?)(?:Errors:|\n\n)", section, re.S)
    if not m:
        return []
    body = m.group(1)
    claims = []
    for group in re.finditer(r"((?:`[\w/]+`(?:,\s*|\s+and\s+)?)+)\s*\(", body):
        depth, at = 1, group.end()
        while at < len(body) and depth:
            depth += {"(": 1, ")": -1}.get(body[at], 0)
            at += 1
        inside = re.sub(r"\s+", " ", body[group.end():at - 1])
        qos = re.search(r"\bQoS (\d)\b", inside)
        retained = "not retained" not in inside and bool(
            re.match(r"\s*retained\b", inside) or re.search(r"[,;]\s*retained\b(?! will)", inside))
        claims.append((re.findall(r"`([\w/]+)`", group.group(1)), int(qos.group(1)) if qos else None, retained))
    return claims


def published_flag_faults(root, text):
    """What a service's "Published:" text says of a topic's retained flag is
    what its sources publish the topic with (where they say it). Its QoS is
    not compared: a topic published at several (Dovrel's status) shows only
    some in the sources' tables."""
    faults = []
    known = publications(root)
    for base, section in topic_sections(text):
        for topics, qos, retained in published_claims(section):
            for topic in topics:
                flags = known.get(base, {}).get(topic)
                if not flags:
                    continue
                if retained not in {r for _, r in flags}:
                    faults.append(f"text: {base}/{topic} is said to be {'' if retained else 'not '}retained; "
                                  f"the sources publish it {'' if not retained else 'not '}retained")
    return faults


def topic_mention_faults(root, documented, text):
    """A whole topic the running text names (`ulvo/tenvik/event`) is one a
    service serves (a command, also in the request form), publishes (as its
    sources say, or its error topic), or a default of a documented setting."""
    faults = []
    served = check_commands.held(root)
    known = publications(root)
    defaults = {d for d in documented_defaults(documented).values() if d}
    for topic in sorted(set(re.findall(r"`(ulvo/[\w/-]+)`", prose(text)))):
        if topic in served:
            continue  # a base, no topic
        base = next((b for b in served if topic.startswith(b + "/")), None)
        rest = topic[len(base) + 1:] if base else ""
        command = re.sub(r"/request/[^/]+$", "", rest)
        if topic in defaults or (base and (command in served[base] or rest in known.get(base, {})
                                           or rest == "error")):
            continue
        faults.append(f"text: `{topic}` is no topic a service serves or publishes, nor a setting's default")
    return faults


def set_member_faults(root, documented):
    """A settings row's "a set's member `X`" names a member of the table the
    service's sets are checked with."""
    faults = []
    for service, (path, function) in SET_MEMBERS.items():
        with open(os.path.join(root, path), encoding="utf-8") as f:
            source = f.read()
        body = re.search(rf"\b{function}\([^)]*\)\s*\{{(.*?)^\}}", source, re.S | re.M)
        members = set(re.findall(r'\.key = "([^"]+)"', body.group(1))) if body else set()
        for row in documented.get(("settings", service), []):
            for member in re.findall(r"a set's member `([^`]+)`", row[3] if len(row) > 3 else ""):
                if member not in members:
                    faults.append(f"settings: {service}: {code(row[0])}: a set takes no member `{member}` "
                                  f"({', '.join(sorted(members))})")
    return faults


def offline_faults(root, documented, text=""):
    """Every check of this file that runs no program."""
    return (request_faults(documented) + run_faults(root, documented) + troubleshooting_faults(root, documented)
            + listener_faults(root, documented) + port_faults(text, documented) + mode_faults(root, text)
            + set_member_faults(root, documented) + prose_faults(root, documented, text)
            + error_text_faults(root, text) + published_flag_faults(root, text)
            + topic_mention_faults(root, documented, text))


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
