#!/usr/bin/python3
# Expected bytes of a UTF-8 text in an IBM code page, as hex; a character the
# page lacks becomes 0x80, as the printers show it.
# Arguments: python|uconv, CCSID, file holding the UTF-8 text.
#   python: Python's codecs of the same page (Windows and DOS definitions).
#   uconv:  ICU's uconv with the IBM table of the CCSID, without fallbacks.
import codecs
import re
import subprocess
import sys

CODECS = {437: "cp437", 737: "cp737", 813: "iso8859_7", 850: "cp850", 858: "cp858",
          860: "cp860", 863: "cp863", 865: "cp865", 866: "cp866",
          1250: "cp1250", 1251: "cp1251", 1252: "cp1252", 1253: "cp1253", 1254: "cp1254",
          1255: "cp1255", 1256: "cp1256", 1257: "cp1257", 1258: "cp1258"}

mode, ccsid, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if mode == "python":
    codecs.register_error("missing", lambda e: (b"\x80" * (e.end - e.start), e.end))
    text = open(path, encoding="utf-8").read()
    out = text.encode(CODECS[ccsid], "missing")
else:
    # The sample holds no backslash, so every escape marks a missing character.
    out = subprocess.run(["uconv", "-f", "utf-8", "-t", "ibm-%d" % ccsid, "--no-fallback",
                          "--to-callback", "escape-c", path], check=True, capture_output=True).stdout
    out = re.sub(rb"\\u[0-9A-F]{4}|\\U[0-9A-F]{8}", b"\x80", out)
print(out.replace(b"\x1a", b"\x80").hex())
