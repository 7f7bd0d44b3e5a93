// The simulated SAM in generation-1 (AV1) mode: the 12-byte key-entry
// layout, host authentication with DES, two- and three-key 3DES and AES
// keys (key classes, keep-IV), and the secure messaging the reader library
// applies: key-entry writes enciphered with a CRC-16 or CRC-32, and CMACs
// over commands and answers chained through one IV while key entry 0 asks
// for them.
#include "sam/SamState.h"

namespace sim::samsim {

namespace {

bool macExempt(uint8_t ins) { return ins == 0xA4 || ins == 0x82 || ins == 0x84 || ins == 0x88 || ins == 0x10; }

bool macFlag(const MifareSamAV2::State& s) { return (s.keys[0].set >> 8) & 0x01; }

// The key's parity bits carry the SAM key version (bit 7 - i mod 8 in byte i).
Bytes withVersion(Bytes key, uint8_t version)
{
    for (size_t i = 0; i < 16 && i < key.size(); ++i)
        key[i] = uint8_t((key[i] & 0xFE) | ((version >> (7 - i % 8)) & 0x01));
    return key;
}

// CRC length and block size of the session.
std::pair<size_t, size_t> framing(const Gen1Session& g)
{
    if (!g.cipher)
        return {2, 8};
    if (g.cipher->isDes())
        return {g.cipher->key().size() == 16 && g.keyClass <= 1 ? 2 : 4, 8};
    return {4, 16};
}

Bytes crcOf(size_t length, const Bytes& data) { return length == 2 ? crc16(data) : crc32(data); }

Reply hostAuthenticate(MifareSamAV2::State& s, Channel& c, const Apdu& a)
{
    Gen1Session& g = c.gen1;
    if (g.step == 1 && a.data.size() == 2 * g.n) {
        Gen1Session auth = g;
        g = {};
        Cipher key(auth.key, auth.des);
        Bytes plain = key.cbcDecrypt(a.data, auth.iv);
        if (slice(plain, auth.n, auth.n) != rotateLeft(auth.rndB, 1))
            return status(SwAuthFailed);
        if (!auth.keepIv)
            auth.iv.assign(key.blockSize(), 0);
        const Bytes rndA = slice(plain, 0, auth.n), &rndB = auth.rndB;
        const Bytes answer = key.cbcEncrypt(rotateLeft(rndA, 1), auth.iv);
        Bytes session = cat(slice(rndA, 0, 4), slice(rndB, 0, 4));
        if (auth.key.size() == 24)
            session = cat(session, cat(cat(slice(rndA, 6, 4), slice(rndB, 6, 4)), cat(slice(rndA, 12, 4), slice(rndB, 12, 4))));
        else if (!auth.des)
            session = cat(session, cat(slice(rndA, 12, 4), slice(rndB, 12, 4)));
        else if (sameDesHalves(auth.key))
            session = cat(session, session);
        else
            session = cat(session, cat(slice(rndA, 4, 4), slice(rndB, 4, 4)));
        g.cipher = Cipher(session, auth.des);
        g.keyClass = auth.keyClass;
        g.keepIv = auth.keepIv;
        g.encIv.assign(g.cipher->blockSize(), 0);
        g.macIv.assign(g.cipher->blockSize(), 0);
        c.hostSession = {session, session};
        return {answer, SwOk};
    }
    g = {};
    c.hostSession = {};
    if (!a.hasLe || a.data.size() < 2)
        return status(SwLength);
    auto found = s.findKey(a.data[0], a.data[1]);
    if (auto* sw = std::get_if<uint16_t>(&found))
        return status(*sw);
    auto& [entry, value] = std::get<1>(found);
    const KeyType type = keyType(*entry);
    if (type == KeyType::MIFARE)
        return status(SwData);
    g.des = isDes(type);
    g.key = g.des ? withVersion(value, a.data[1]) : value;
    g.n = type == KeyType::DESFireNative || type == KeyType::ISO3DES ? 8 : 16;
    const int classBits = (entry->set >> 3) & 0x07;
    g.keyClass = classBits == 1 ? 1 : classBits == 6 ? 2 : 0;
    g.keepIv = entry->set & 0x04;
    Cipher key(g.key, g.des);
    g.iv.assign(key.blockSize(), 0);
    g.rndB = s.draw(g.n);
    const Bytes answer = key.cbcEncrypt(g.rndB, g.iv);
    if (!g.keepIv)
        g.iv.assign(key.blockSize(), 0);
    g.step = 1;
    return {answer, SwMore};
}

// VA VB VC, DF_AID (3), DF key number, change key number and version, KUC
// reference, SET (2 bytes, low first).
Reply keyEntry(MifareSamAV2::State& s, const Apdu& a)
{
    if (!a.hasLe || !a.data.empty())
        return status(SwLength);
    if (a.p1 >= MifareSamAV2::KeyEntries || a.p2 != 0)
        return status(SwP1P2);
    const MifareSamAV2::KeyEntry& e = s.keys[a.p1];
    return {{e.keys[0].version, e.keys[1].version, e.keys[2].version, uint8_t(e.dfAid >> 16), uint8_t(e.dfAid >> 8),
             uint8_t(e.dfAid), e.dfKeyNo, e.keyNoCEK, e.keyVCEK, e.refNoKUC, uint8_t(e.set), uint8_t(e.set >> 8)},
            SwOk};
}

// The plain data of an enciphered (or plain) key-entry write: its CRC,
// over the data or over the command with the plain Lc, and zero padding.
std::optional<Bytes> unwrap(const MifareSamAV2::State& s, Channel& c, const Apdu& a, const Bytes& raw)
{
    Gen1Session& g = c.gen1;
    // The shortest length that fits: a longer one would take the CRC for
    // data, since the CRC over data and CRC is zero.
    auto check = [&](const Bytes& data, size_t crcLength) -> std::optional<Bytes> {
        const size_t blockSize = g.cipher ? g.cipher->blockSize() : 8;
        if (data.size() < crcLength)
            return std::nullopt;
        const size_t longest = data.size() - crcLength;
        for (size_t length = longest >= blockSize - 1 ? longest - (blockSize - 1) : 0; length <= longest; ++length) {
            const Bytes body = slice(data, 0, length);
            Bytes covered = body;
            if (macFlag(s))
                covered = cat(Bytes{raw[0], raw[1], raw[2], raw[3], uint8_t(length)}, body);
            const Bytes tail = slice(data, length + crcLength, data.size());
            if (slice(data, length, crcLength) == crcOf(crcLength, covered) && tail == Bytes(tail.size(), 0))
                return body;
        }
        return std::nullopt;
    };
    if (g.cipher && a.data.size() % g.cipher->blockSize() == 0) {
        Bytes iv = g.keepIv ? g.encIv : Bytes(g.cipher->blockSize(), 0);
        const Bytes plain = g.cipher->cbcDecrypt(a.data, iv);
        if (auto body = check(plain, framing(g).first)) {
            if (g.keepIv)
                g.encIv = iv;
            return body;
        }
    }
    return check(a.data, 2); // the plain write
}

// Keys A, B and C (3 × 16 or 2 × 24 bytes), DF_AID (3), DF key number, change key
// number and version, KUC reference, SET (2), VA, VB, VC.
Reply gen1WriteKeyEntry(MifareSamAV2::State& s, Channel& c, const Apdu& a, const Bytes& raw)
{
    if (a.hasLe)
        return status(SwLength);
    if (a.p1 >= MifareSamAV2::KeyEntries)
        return status(SwP1P2);
    const auto data = unwrap(s, c, a, raw);
    if (!data)
        return status(SwIntegrity);
    // A plain write carries the SAM's UID behind the entry.
    const bool withUid = data->size() == 67 && slice(*data, 60, 7) == slice(s.version, 14, 7);
    if (data->size() != 60 && !withUid)
        return status(SwLength);
    // No program mask: the whole entry.
    programKeyEntry(s, a.p1, a.p2 ? a.p2 : 0xFF, slice(*data, 0, 60));
    return status(SwOk);
}

} // namespace

Reply gen1Dispatch(MifareSamAV2::State& s, const Bytes& raw)
{
    const auto a = parse(raw);
    if (!a)
        return status(SwLength);
    if ((a->cla & 0xFC) != 0x80)
        return status(SwClass);
    Channel& c = s.channels[a->cla & 0x03];
    if (a->ins == 0xA4)
        return hostAuthenticate(s, c, *a);
    c.gen1.step = 0;
    const std::optional<Cipher> mac = c.gen1.cipher;
    const bool macOn = mac && macFlag(s) && !macExempt(a->ins);
    Gen1Session& g = c.gen1;
    if (macOn && a->ins != 0xC1 && a->ins != 0xCC)
        g.macIv = mac->cmac(raw, g.macIv);
    Reply r = a->ins == 0x64 ? keyEntry(s, *a) : a->ins == 0xC1 ? gen1WriteKeyEntry(s, c, *a, raw) : s.dispatch(raw);
    if (macOn) {
        const Bytes iv = c.gen1.cipher ? c.gen1.macIv : Bytes(mac->blockSize(), 0);
        const Bytes full = mac->cmac(cat(r.data, {uint8_t(r.sw >> 8), uint8_t(r.sw)}), iv);
        r.data = cat(r.data, slice(full, 0, 8));
        if (c.gen1.cipher)
            c.gen1.macIv = c.gen1.keepIv ? full : Bytes(full.size(), 0);
    }
    return r;
}

} // namespace sim::samsim
