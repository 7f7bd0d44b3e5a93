#!/usr/bin/python3
"""Independent JSON encoder for the value tests.

Reads one JSON document per line and writes each back in the compact form
the library promises: members sorted by key, no blanks between tokens,
non-ASCII characters written as they are.
"""
import json
import sys

for line in sys.stdin.buffer.read().decode("utf-8").split("\n"):
    if line:
        document = json.loads(line)
        sys.stdout.write(json.dumps(document, sort_keys=True, separators=(",", ":"),
                                    ensure_ascii=False) + "\n")
