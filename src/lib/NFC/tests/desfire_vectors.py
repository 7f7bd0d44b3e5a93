#!/usr/bin/python3
# Reference values of the DESFire tests, computed with python3-cryptography
# (a differential oracle; the tests carry the values, not this script).
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.cmac import CMAC

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:
    TripleDES = algorithms.TripleDES

H = bytes.fromhex


def tdes_cbc(key, data, iv):
    c = Cipher(TripleDES(key), modes.CBC(iv)).encryptor()
    return c.update(data) + c.finalize()


def aes_cbc(key, data, iv=bytes(16)):
    c = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return c.update(data) + c.finalize()


def cmac(key, data):
    c = CMAC(algorithms.AES(key))
    c.update(data)
    return c.finalize()


def rotl(b):
    return b[1:] + b[:1]


# ISO authentication (0x1A): one CBC chain over the three steps.
for name, key, rnd_b, rnd_a in [
    ("2K", H("00112233445566778899AABBCCDDEEFF"), H("1122334455667788"), H("A1A2A3A4A5A6A7A8")),
    ("3K", H("00112233445566778899AABBCCDDEEFF0123456789ABCDEF"),
     H("1122334455667788992B3C4D5E6F7081"), H("A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8")),
]:
    enc_b = tdes_cbc(key, rnd_b, bytes(8))
    token = tdes_cbc(key, rnd_a + rotl(rnd_b), enc_b[-8:])
    print(name, "E(RndB)", enc_b.hex().upper(), "token", token.hex().upper())

# AuthenticateEV2First with the AN12196 RndA and RndB and the zero key.
key = bytes(16)
rnd_a = H("13C5DB8A5930439FC3DEF9A4C675360F")
rnd_b = H("B9E2FC789B64BF237CCCAA20EC7E6E48")
print("EV2 token", aes_cbc(key, rnd_a + rotl(rnd_b)).hex().upper())


def sv(prefix):
    x = bytes(a ^ b for a, b in zip(rnd_a[2:8], rnd_b[0:6]))
    return prefix + rnd_a[0:2] + x + rnd_b[6:16] + rnd_a[8:16]


mac_key = cmac(key, sv(H("5AA500010080")))
print("EV2 SesAuthMACKey", mac_key.hex().upper())
print("EV2 SesAuthENCKey", cmac(key, sv(H("A55A00010080"))).hex().upper())
# Request MAC of ReadData(file 1, offset 0, length 32) with TI 01020304, counter 0.
req = H("BD" "0000" "01020304" "01" "000000" "200000")
print("request MAC", cmac(mac_key, req)[1::2].hex().upper())
