#!/usr/bin/python3
"""Writes an IO-board firmware image file for tests and demonstrations.

The 140-byte header (little-endian) sits at offset 0x100 of the application
image: magic (4), text1 (32), text2 (32), version (4), board name (32),
board revision (4), build text (32). An OTA file is the application image
itself; a RELEASE file puts 0x3000 bytes before it.

  make_firmware.py OUT [--layout ota|release] [--header-at OFFSET]
                   [--magic 0xC0DEB10C] [--magic-bytes HEX] [--board NAME]
                   [--revision N] [--version N] [--build TEXT]
                   [--size BYTES] [--seed N] [--truncate N]

--size is the size of the whole file (at least the header's end);
--header-at places the header at another file offset; --magic-bytes writes
the four magic bytes as given, in file order.
"""
import argparse
import random
import struct
import sys

OTA_HEADER = 0x100
RELEASE_IMAGE = 0x3000
HEADER = struct.Struct("<I32s32sI32si32s")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--layout", choices=["ota", "release"], default="ota")
    p.add_argument("--header-at", type=lambda s: int(s, 0))
    p.add_argument("--magic", type=lambda s: int(s, 0), default=0xC0DEB10C)
    p.add_argument("--magic-bytes")
    p.add_argument("--board", default="LPC")
    p.add_argument("--revision", type=int, default=1)
    p.add_argument("--version", type=int, default=100)
    p.add_argument("--build", default=None)
    p.add_argument("--text1", default="Ulvo IO board")
    p.add_argument("--text2", default="")
    p.add_argument("--size", type=int, default=None)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--truncate", type=int, default=None, help="write only the first N bytes")
    a = p.parse_args()

    build = a.build if a.build is not None else a.layout.upper()
    at = a.header_at if a.header_at is not None else (
        OTA_HEADER if a.layout == "ota" else RELEASE_IMAGE + OTA_HEADER)
    header = bytearray(HEADER.pack(a.magic, a.text1.encode(), a.text2.encode(), a.version,
                                   a.board.encode(), a.revision, build.encode()))
    if a.magic_bytes:
        header[0:4] = bytes.fromhex(a.magic_bytes)
    size = a.size if a.size is not None else at + HEADER.size + 1024
    if size < at + HEADER.size:
        sys.exit("size too small for the header")
    rnd = random.Random(a.seed)
    data = bytearray(rnd.randbytes(size))
    data[at:at + HEADER.size] = header
    if a.truncate is not None:
        data = data[:a.truncate]
    with open(a.out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
