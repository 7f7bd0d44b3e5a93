#!/usr/bin/python3
"""Writes the Ultralight card images of sim/images/ (page files for
sim::UltralightCard::loadPages) for the card UID 04 51 62 73 84 95 86 and the
keys of sim/images/sam-ultralight.sam, computing passwords, MACs and the
Ultralight C card key independently of the product code:
  /usr/bin/python3 make_ultralight_images.py <sim/images folder>"""
import os
import struct
import sys

import ultralight_oracle as o

UID = bytes.fromhex("04516273849586")
PASSWORD_KEY = bytes.fromhex("5A1C93E07B2D48F6A3C0197E64B85D21")
SIGNATURE_KEY = bytes.fromhex("C4E2718A09F35B6D2E8A41C7F0936B5D")
CARD_AUTH_KEY = bytes.fromhex("3C8F12A7D05E94B16A2FC8037E5D19B4")
CARD_SIGN_KEY = bytes.fromhex("91D4E6207AC35B88F01E2D4C6B7A8593")


def aes_mac(data, n):
    o.des_mode(False)
    full = o.cmac(o.diversify_aes128(SIGNATURE_KEY, UID), data, 16)
    return full[1::2] if n == 8 else full[:n]


def secrets():
    o.des_mode(False)
    key = o.diversify_aes128(PASSWORD_KEY, UID)
    return o.ecb(key, UID + b"\x80" + bytes(8))[:6]


def des_mac(data):
    o.des_mode(True)
    return o.cmac(CARD_SIGN_KEY, data, 8)[:4]


def card_key():
    o.des_mode(True)
    kd1 = o.cmac(CARD_AUTH_KEY, b"\x21" + UID, 8, 16)
    kd2 = o.cmac(CARD_AUTH_KEY, b"\x22" + UID, 8, 16)
    return bytes(b & 0xFE for b in kd1) + kd2


def write(folder, name, comment, pages, key=None):
    with open(os.path.join(folder, name), "w") as f:
        f.write("# " + comment.replace("\n", "\n# ") + "\n")
        f.write("# Card UID 04 51 62 73 84 95 86. Made by src/lib/Rivane/tests/make_ultralight_images.py.\n")
        for page in sorted(pages):
            f.write("%02d: %s\n" % (page, pages[page].hex().upper()))
        if key:
            f.write("key: %s\n" % key.hex().upper())


def image(first, data):
    return {first + i // 4: data[i:i + 4] for i in range(0, len(data), 4)}


def ev1_config():
    s = secrets()
    return {37: bytes([0, 0, 0, 4]), 38: bytes([0x80, 5, 0, 0]), 39: s[:4], 40: s[4:6] + bytes(2)}


def ulvoluc(folder):
    record = bytearray(80)
    record[0] = 3                                   # state/status
    record[8] = 0xA1                                # stored journeys, period pass, version 1
    record[33] = 9                                  # storedJourneys/journeys
    struct.pack_into("<H", record, 54, 0x1234)      # usageLog/routeId
    record[64] = 7                                  # info/carrierId
    record = bytes(record)
    pages = image(4, record + aes_mac(record, 8))
    pages.update(ev1_config())
    write(folder, "ulvoluc-personalised.pages",
          "A personalised UlvoLUC card: status 3, stored journeys (9 left) and a period pass,\n"
          "usage log route 0x1234, carrier 7; password protected from page 4.", pages)


def ulvolucv2(folder):
    header = bytearray(32)
    header[0] = 1                                   # state/status
    header[8] = 0x32                                # statusDeviceType 3, info/version 2
    header[20] = 25                                 # topupLog/transactionAmount
    a = bytearray(44)
    struct.pack_into("<H", a, 0, 0x0102)            # product0/productId
    a[3] = 4                                        # product0/remainingValue
    b = bytearray(44)
    struct.pack_into("<H", b, 0, 0x0102)
    b[3] = 5
    a, b = bytes(a), bytes(b)
    for name, selector, what in (("ulvolucv2-copy-a.pages", 0, "copy A (4 rides left) current, copy B (5) older"),
                                 ("ulvolucv2-copy-b.pages", 1, "copy B (5 rides left) current, copy A (4) older"),
                                 ("ulvolucv2-selector-2.pages", 2, "selector byte 2: copy B (5 rides left) current")):
        h = bytearray(header)
        h[28] = selector
        pages = {3: bytes([2, 0, 0, 0])}
        pages.update(image(4, bytes(h) + a + aes_mac(a, 4) + b + aes_mac(b, 4)))
        pages.update(ev1_config())
        write(folder, name, "A UlvoLUCv2 card with " + what + "; top-up amount 25.", pages)


def kavrelluc(folder):
    block_status = struct.pack("<I", 1)
    info = bytearray(26)
    struct.pack_into("<I", info, 4, 0xC0FFEE)       # info/contractId
    info[9:16] = UID                                # info/cardElectronicId
    info = bytes(info)
    info_sig = des_mac(info + bytes(2))
    copies = {}
    for label, value in (("A", 11), ("B", 12)):
        data = bytearray(32)
        data[7] = value                             # counters/contractValue
        copies[label] = bytes(data)

    def card(current, info_bytes=info):
        control = bytes([0, 0, 0, 1 if current == "B" else 0])
        sigs = {}
        for label in "AB":
            c = bytes([0, 0, 0, 1 if label == "B" else 0])
            sigs[label] = des_mac(block_status + info + info_sig + bytes(2) + c + copies[label])
        head = block_status + info_bytes + info_sig + bytes(2) + control + sigs["A"] + sigs["B"]
        pages = image(4, head + copies["A"] + copies["B"])
        pages[42] = bytes([5, 0, 0, 0])
        pages[43] = bytes(4)
        return pages

    key = card_key()
    write(folder, "kavrelluc-copy-a.pages", "A KavrelLUC card with copy A (contract value 11) current; own key.",
          card("A"), key)
    write(folder, "kavrelluc-copy-b.pages", "A KavrelLUC card with copy B (contract value 12) current; own key.",
          card("B"), key)
    changed = bytearray(info)
    changed[0] = 0x99
    write(folder, "kavrelluc-info-changed.pages",
          "A KavrelLUC card (copy B current) whose information bytes changed without a new signature.",
          card("B", bytes(changed)), key)
    write(folder, "ultralightc-foreign-key.pages", "An Ultralight C that refuses the factory key.", {}, bytes([0x42]) * 16)


if __name__ == "__main__":
    folder = sys.argv[1]
    ulvoluc(folder)
    ulvolucv2(folder)
    kavrelluc(folder)
