#!/usr/bin/python3
"""Independent computations for the Ultralight layout tests (NIST SP 800-38B
CMAC, NXP AN10922 key diversification), over python3-cryptography.

  password KEY UID         6 bytes: password (4) and PACK (2) of the card
  mac KEY UID DATA N       CMAC of DATA under KEY diversified with UID, N bytes
                           (N 8 with AES: the bytes at odd positions)
  ulc-key KEY UID          the Ultralight C card key diversified from KEY (2TDEA)
  des-mac KEY DATA N       2TDEA CMAC of DATA under KEY, first N bytes
  subkeys L                CMAC subkeys K1 K2 of a 64-bit block cipher
Arguments and results are hexadecimal."""
import sys
import warnings

warnings.filterwarnings("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402


def ecb(key, data):
    algo = algorithms.AES(key) if len(key) in (16, 24, 32) and not des_key else algorithms.TripleDES(key)
    enc = Cipher(algo, modes.ECB()).encryptor()
    return enc.update(data) + enc.finalize()


des_key = False


def shift(block, rb):
    n = int.from_bytes(block, "big")
    top = n >> (len(block) * 8 - 1)
    n = (n << 1) & ((1 << (len(block) * 8)) - 1)
    if top:
        n ^= rb
    return n.to_bytes(len(block), "big")


def subkeys(key, bs):
    rb = 0x87 if bs == 16 else 0x1B
    k1 = shift(ecb(key, bytes(bs)), rb)
    return k1, shift(k1, rb)


def cbc_last(key, data, bs):
    iv = bytes(bs)
    for i in range(0, len(data), bs):
        iv = ecb(key, bytes(a ^ b for a, b in zip(data[i:i + bs], iv)))
    return iv


def cmac(key, msg, bs, pad_to=None):
    k1, k2 = subkeys(key, bs)
    padded = len(msg) == 0 or len(msg) % bs != 0 or (pad_to and len(msg) < pad_to)
    if padded:
        msg = msg + b"\x80"
        size = pad_to or (len(msg) + bs - 1) // bs * bs
        msg = msg + bytes(size - len(msg))
    last = k2 if padded else k1
    msg = msg[:-bs] + bytes(a ^ b for a, b in zip(msg[-bs:], last))
    return cbc_last(key, msg, bs)


def diversify_aes128(key, uid):
    return cmac(key, b"\x01" + uid, 16, 32)


def des_mode(on):
    global des_key
    des_key = on


def main():
    global des_key
    cmd, args = sys.argv[1], [bytes.fromhex(a) for a in sys.argv[2:4]]
    if cmd == "password":
        key = diversify_aes128(*args)
        block = args[1] + b"\x80" + bytes(15 - len(args[1]))
        out = ecb(key, block)[:6]
    elif cmd == "mac":
        key = diversify_aes128(*args)
        full = cmac(key, bytes.fromhex(sys.argv[4]), 16)
        n = int(sys.argv[5])
        out = full[1::2] if n == 8 else full[:n]
    elif cmd == "ulc-key":
        des_key = True
        key, uid = args
        kd1 = cmac(key, b"\x21" + uid, 8, 16)
        kd2 = cmac(key, b"\x22" + uid, 8, 16)
        out = bytes(b & 0xFE for b in kd1) + kd2
    elif cmd == "des-mac":
        des_key = True
        out = cmac(args[0], args[1], 8)[:int(sys.argv[4])]
    elif cmd == "subkeys":
        L = args[0]
        k1 = shift(L, 0x1B)
        out = k1 + shift(k1, 0x1B)
    else:
        sys.exit("unknown command " + cmd)
    print(out.hex().upper())


if __name__ == "__main__":
    main()
