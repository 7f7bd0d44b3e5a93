#!/usr/bin/env python3
"""Reference values for the MIFARE SAM tests, computed with python3-cryptography.

Run by hand when a vector is added; the output is pasted into the tests, which
run without Python.
"""
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES


def ecb(algo, data, decrypt=False):
    c = Cipher(algo, modes.ECB())
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(data) + op.finalize()


def aes(key):
    return algorithms.AES(key)


def tdes(key):
    return TripleDES(key)


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def shift(block):
    n = int.from_bytes(block, 'big') << 1
    out = bytearray((n & ((1 << (8 * len(block))) - 1)).to_bytes(len(block), 'big'))
    if block[0] & 0x80:
        out[-1] ^= 0x87 if len(block) == 16 else 0x1B
    return bytes(out)


def cmac(algo_of, key, msg, bs, iv=None, force_padded=None):
    """SP 800-38B CMAC; the chain may start from iv."""
    k1 = shift(ecb(algo_of(key), bytes(bs)))
    k2 = shift(k1)
    padded = len(msg) == 0 or len(msg) % bs != 0
    if padded:
        msg = msg + b'\x80' + bytes((bs - (len(msg) + 1) % bs) % bs)
    if force_padded is not None:
        padded = force_padded
    last = xor(msg[-bs:], k2 if padded else k1)
    msg = msg[:-bs] + last
    chain = iv or bytes(bs)
    for i in range(0, len(msg), bs):
        chain = ecb(algo_of(key), xor(msg[i:i + bs], chain))
    return chain


def an10922(algo_of, key, m, consts, bs):
    outs = []
    for c in consts:
        d = bytes([c]) + m
        padded = len(d) < 2 * bs
        if padded:
            d = d + b'\x80' + bytes(2 * bs - len(d) - 1)
        outs.append(cmac(algo_of, key, d, bs, force_padded=padded))
    return outs


def rotl(b, n):
    return b[n:] + b[:n]


def h(b):
    return b.hex().upper()


# Host authentication helpers.
rnd1 = bytes(range(0x10, 0x1C))
rnd2 = bytes(range(0xA0, 0xAC))
key128 = bytes.fromhex('000102030405060708090A0B0C0D0E0F')
key192 = bytes.fromhex('00112233445566778899AABBCCDDEEFF0102030405060708')
print('MACt(rnd2, key128)', h(cmac(aes, key128, rnd2 + bytes(4), 16)[1::2]))
sv = rnd1[7:12] + rnd2[7:12] + xor(rnd1[0:5], rnd2[0:5])
print('Kxe128', h(ecb(aes(key128), sv + b'\x91')))
a = ecb(aes(key192), sv + b'\x93')
b = ecb(aes(key192), rnd1[6:11] + rnd2[6:11] + xor(rnd1[1:6], rnd2[1:6]) + b'\x94')
print('Kxe192', h(a[:8] + xor(a[8:], b[:8]) + b[8:]))

# AN10922 diversification.
m = bytes.fromhex('04782E21801D803042F54E585020416275')
k = an10922(aes, bytes.fromhex('00112233445566778899AABBCCDDEEFF'), m, [0x01], 16)[0]
print('AN10922 AES-128', h(k))
block = bytes(range(16))
print('offline E(AES-128 div, 000102..0F)', h(ecb(aes(k), block)))
a, b = an10922(aes, key192, m, [0x11, 0x12], 16)
k192 = a[:8] + xor(a[8:], b[:8]) + b[8:]
print('AN10922 AES-192', h(k192))
print('offline E(AES-192 div, 000102..0F)', h(ecb(aes(k192), block)))

uid = bytes.fromhex('04A1B2C3D4E5F6')
k2 = bytes.fromhex('00112233445566778899AABBCCDDEEFF')
d1, d2 = an10922(tdes, k2, uid, [0x21, 0x22], 8)
div2 = d1 + d2
print('AN10922 2TDEA(UID)', h(div2))

# DESFire native authentication through the SAM with the diversified key.
rndB = bytes.fromhex('0102030405060780')
rndA = bytes.fromhex('A0A1A2A3A4A5A6A7')
ek = lambda x: ecb(tdes(div2), x)
dk = lambda x: ecb(tdes(div2), x, decrypt=True)
print('E(RndB)', h(ek(rndB)))
y1 = dk(rndA)
y2 = dk(xor(rotl(rndB, 1), y1))
print('SAM answer', h(y1 + y2))
print('card E(RndA\')', h(ek(rotl(rndA, 1))))
sk = rndA[0:4] + rndB[0:4] + rndA[4:8] + rndB[4:8]
print('session key', h(sk))

# DESFire AES authentication through the SAM (AN10922 key from the UID), then
# the session's CMACs, whose chain value carries from one MAC to the next,
# and an encipherment continuing that chain.
import zlib


def cbc(key, iv, data, decrypt=False):
    c = Cipher(aes(key), modes.CBC(iv))
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(data) + op.finalize()


kaes = an10922(aes, k2, uid, [0x01], 16)[0]
rndB = bytes.fromhex('00112233445566778899AABBCCDD8000')
rndA = bytes(range(0x30, 0x40))
ekB = cbc(kaes, bytes(16), rndB)
print('AES E(RndB)', h(ekB))
token = cbc(kaes, ekB, rndA + rotl(rndB, 1))
print('AES SAM answer', h(token))
print('AES card E(RndA\')', h(cbc(kaes, token[-16:], rotl(rndA, 1))))
sk = rndA[0:4] + rndB[0:4] + rndA[12:16] + rndB[12:16]
print('AES session key', h(sk))
c1 = cmac(aes, sk, bytes.fromhex('BD01000000200000'), 16)
print('CMAC 1 (8 bytes)', h(c1[:8]))
c2 = cmac(aes, sk, bytes.fromhex('0011223344'), 16, iv=c1)
print('CMAC 2 (8 bytes)', h(c2[:8]))
plain = bytes(range(1, 11))
crc = (zlib.crc32(plain) ^ 0xFFFFFFFF).to_bytes(4, 'little')
print('AES encipher', h(cbc(sk, c2, plain + crc + bytes(2))))

# Without a PICC session the SAM's MAC is the plain AES-CMAC under the offline
# key (the AN10922 key above): the DESFire EV2 session keys are made this way.
sv = bytes.fromhex('5AA500010080') + bytes(range(26))
print('offline CMAC(SV)', h(cmac(aes, k, sv, 16)))
