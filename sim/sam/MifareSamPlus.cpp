// The SAM's MIFARE Plus commands: authentication in two steps (0xA3), read
// and write protection of the card's secure messaging (0x33, 0x34) and the
// proximity check's MACs (0xFE); and the key-entry commands the reader
// library's key store uses: entry write (0xC1), key export (0xD6) and the
// MIFARE Classic key dump (0xC5). The SAM keeps the session the card keeps:
// TI, read and write counters, the session keys and the response-MAC chain.
// The command layout is not public: it follows the reader library's use of
// it, with the card side after the MIFARE Plus data sheet.
#include "common/ClassicNullCipher.h"
#include "sam/SamState.h"

namespace sim::samsim {

struct PlusSession {
    // Authentication in progress.
    bool pending = false;
    bool first = false, sl2 = false, layer4 = false;
    bool enciphered = false; // the card's frames run under the Classic session
    Bytes key, rndA, rndB, iv;
    Bytes pcdCaps;
    // The session.
    bool open = false;
    Bytes ti = Bytes(4, 0);
    uint16_t r = 0, w = 0;
    Bytes kenc, kmac, kx;
    bool newChain = true;
    Bytes chain;      // response-MAC input of reads without MAC on response
    Bytes readFrame;  // read command being answered
    Bytes readParts;  // card answer parts gathered
    uint8_t writeCommand = 0;
    Bytes proximity;  // PPS1 ‖ RndRC of the running proximity check
};

namespace {

Bytes u16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

Bytes mac8(const Bytes& key, const Bytes& data)
{
    const Bytes full = Cipher(key, false).cmac(data, Bytes(16, 0));
    Bytes out;
    for (size_t i = 1; i < 16; i += 2)
        out.push_back(full[i]);
    return out;
}

Bytes receivedIv(const PlusSession& p)
{
    Bytes iv;
    for (int i = 0; i < 3; ++i)
        iv = cat(iv, cat(u16(p.r), u16(p.w)));
    return cat(iv, p.ti);
}

Bytes sentIv(const PlusSession& p)
{
    Bytes iv = p.ti;
    for (int i = 0; i < 3; ++i)
        iv = cat(iv, cat(u16(p.r), u16(p.w)));
    return iv;
}

// A card frame under the Classic session, with its parity bits as data:
// the frame's bytes after the status 0x90, its CRC_A checked.
std::optional<Bytes> unwrapCardFrame(const Bytes& raw)
{
    const auto plain = nullcipher::withoutParity(raw);
    if (!plain || plain->size() < 3 || (*plain)[0] != 0x90)
        return std::nullopt;
    const Bytes body = slice(*plain, 0, plain->size() - 2);
    if (crc16(body) != slice(*plain, plain->size() - 2, 2))
        return std::nullopt;
    return slice(body, 1, body.size() - 1);
}

// A frame for the card under the Classic session: its bytes and CRC_A,
// with parity bits as data.
Bytes wrapCardFrame(const Bytes& frame) { return nullcipher::withParity(cat(frame, crc16(frame))); }

PlusSession& sessionOf(Channel& c)
{
    if (!c.plus)
        c.plus = std::make_shared<PlusSession>();
    return *c.plus;
}

// Step 1: key number, key version, E(RndB) from the card, then the reader's
// capabilities (P1 bit 0). P1 bit 1: following authentication; bit 2 alone:
// level 2; bits 3..2: a level-3 session. Step 2 (P1 0, pending): the card's answer.
// Under a Classic session the card's frames come whole, parity bits
// included (22 or 40 bytes), and the answer is the frame for the card.
Reply plusAuthenticate(MifareSamAV2::State& s, Channel& c, const Apdu& a)
{
    PlusSession& p = sessionOf(c);
    const bool cardAnswer = p.enciphered ? a.data.size() == 22 || a.data.size() == 40
                                         : a.data.size() == 16 || a.data.size() == 32;
    if (p.pending && a.p1 == 0 && cardAnswer) {
        p.pending = false;
        Bytes iv = p.first ? Bytes(16, 0) : receivedIv(p);
        Bytes card = a.data;
        if (p.enciphered) {
            const auto inner = unwrapCardFrame(a.data);
            if (!inner)
                return status(SwIntegrity);
            card = *inner;
        }
        if (card.size() != (p.first ? 32u : 16u))
            return status(SwLength);
        const Bytes plain = Cipher(p.key, false).cbcDecrypt(card, iv);
        const Bytes rndA2 = slice(plain, p.first ? 4 : 0, 16);
        if (rndA2 != rotateLeft(p.rndA, 1))
            return status(SwAuthFailed);
        auto keyInput = [&](size_t x, size_t y, uint8_t constant) {
            Bytes v = cat(cat(slice(p.rndA, x, 5), slice(p.rndB, x, 5)), xorBytes(slice(p.rndA, y, 5), slice(p.rndB, y, 5)));
            v.push_back(constant);
            return Cipher(p.key, false).encryptBlocks(v);
        };
        if (p.sl2) {
            p.kx = slice(keyInput(11, 4, 0x33), 0, 6);
            p.open = false;
            return status(SwOk);
        }
        if (p.first) {
            p.ti = slice(plain, 0, 4);
            p.r = p.w = 0;
        }
        p.kenc = keyInput(11, 4, 0x11);
        p.kmac = keyInput(7, 0, 0x22);
        p.open = p.layer4;
        p.newChain = true;
        p.chain.clear();
        if (!p.first)
            return status(SwOk);
        return {slice(plain, 20, 12), SwOk};
    }
    p.pending = false;
    if (!a.hasLe || a.data.size() < 2 + 16)
        return status(SwLength);
    if (a.p1 & 0xF0)
        return status(SwP1P2);
    const bool caps = a.p1 & 0x01;
    const size_t cardLength = caps ? 16 : a.data.size() - 2;
    if (cardLength != 16 && cardLength != 22)
        return status(SwLength);
    // 22 bytes: the card's answer under the Classic session, parity bits
    // included; the SAM holds that session.
    const bool enciphered = cardLength == 22;
    if (enciphered && !c.classic.active)
        return status(SwConditions);
    Bytes rndBFrame = slice(a.data, 2, 16);
    if (enciphered) {
        const auto inner = unwrapCardFrame(slice(a.data, 2, 22));
        if (!inner || inner->size() != 16)
            return status(SwIntegrity);
        rndBFrame = *inner;
    }
    auto found = s.findKey(a.data[0], a.data[1]);
    if (auto* sw = std::get_if<uint16_t>(&found))
        return status(*sw);
    auto& [entry, key] = std::get<1>(found);
    if (keyType(*entry) != KeyType::AES128)
        return status(SwKeyRef);
    p.first = !(a.p1 & 0x02);
    p.sl2 = (a.p1 & 0x0C) == 0x04;
    p.layer4 = (a.p1 & 0x08) != 0;
    p.key = key;
    Bytes iv = !p.first && p.layer4 && p.open ? receivedIv(p) : Bytes(16, 0);
    p.iv = iv;
    if (p.first)
        p.open = false;
    p.enciphered = enciphered;
    p.rndB = Cipher(key, false).cbcDecrypt(rndBFrame, iv);
    p.rndA = s.draw(16);
    Bytes chain = p.iv;
    const Bytes answer = Cipher(key, false).cbcEncrypt(cat(p.rndA, rotateLeft(p.rndB, 1)), chain);
    p.pending = true;
    if (enciphered)
        return {wrapCardFrame(cat(Bytes{0x72}, answer)), SwMore};
    return {answer, SwMore};
}

// The card's answer to a read, checked and deciphered.
Reply finishRead(PlusSession& p)
{
    const Bytes answer = p.readParts;
    p.readParts.clear();
    if (p.readFrame.size() != 4)
        return status(SwConditions);
    const uint8_t code = p.readFrame[0];
    const bool macOnResponse = code & 1, plain = code & 2;
    const size_t dataLength = 16u * p.readFrame[3];
    if (answer.size() != 1 + dataLength + (macOnResponse ? 8 : 0) || answer[0] != 0x90)
        return status(SwLength);
    ++p.r;
    const Bytes data = slice(answer, 1, dataLength);
    if (p.newChain) {
        p.chain = cat(cat(Bytes{0x90}, u16(p.r)), p.ti);
        p.newChain = false;
    }
    p.chain = cat(p.chain, cat(slice(p.readFrame, 1, 3), data));
    if (macOnResponse) {
        const Bytes expected = mac8(p.kmac, p.chain);
        p.chain.clear();
        p.newChain = true;
        if (expected != slice(answer, 1 + dataLength, 8))
            return status(SwAuthFailed);
    }
    if (plain)
        return status(SwOk);
    Bytes iv = receivedIv(p);
    return {Cipher(p.kenc, false).cbcDecrypt(data, iv), SwOk};
}

// P1 0: the read command, answered with its MAC. P1 2: the command and the
// first answer part. P1 1: answer parts; P2 0xAF while more follow.
Reply readProtect(MifareSamAV2::State&, Channel& c, const Apdu& a)
{
    PlusSession& p = sessionOf(c);
    if (!p.open)
        return status(SwConditions);
    if (a.p1 > 2 || (a.p2 != 0 && a.p2 != MoreFrames))
        return status(SwP1P2);
    Bytes data = a.data;
    if (a.p1 != 1) {
        if (data.size() < 4 || data[0] < 0x30 || data[0] > 0x37)
            return status(SwData);
        p.readFrame = slice(data, 0, 4);
        p.readParts.clear();
        data = slice(data, 4, data.size() - 4);
        if (a.p1 == 0) {
            if (!data.empty())
                return status(SwLength);
            const Bytes input = cat(cat(Bytes{p.readFrame[0]}, u16(p.r)), cat(p.ti, slice(p.readFrame, 1, 3)));
            return {mac8(p.kmac, input), SwOk};
        }
    }
    p.readParts = cat(p.readParts, data);
    if (a.p2 == MoreFrames)
        return status(SwMore);
    return finishRead(p);
}

// P1 0: the write command's header and data, answered with the protected
// data and the command MAC. P1 1: the card's answer.
Reply writeProtect(MifareSamAV2::State&, Channel& c, const Apdu& a)
{
    PlusSession& p = sessionOf(c);
    if (!p.open)
        return status(SwConditions);
    if (a.p1 > 1 || a.p2 != 0)
        return status(SwP1P2);
    if (a.p1 == 1) {
        const uint8_t code = p.writeCommand;
        p.writeCommand = 0;
        if (!code || a.data.empty() || a.data[0] != 0x90 || a.data.size() != ((code & 1) ? 9u : 1u))
            return status(SwData);
        ++p.w;
        if ((code & 1) && mac8(p.kmac, cat(cat(Bytes{0x90}, u16(p.w)), p.ti)) != slice(a.data, 1, 8))
            return status(SwAuthFailed);
        return status(SwOk);
    }
    if (a.data.size() < 3)
        return status(SwLength);
    const uint8_t code = a.data[0];
    const bool two = code >= 0xB6 && code <= 0xB9;
    const size_t header = two ? 5 : 3;
    if (a.data.size() < header)
        return status(SwLength);
    Bytes payload = slice(a.data, header, a.data.size() - header);
    Bytes iv = sentIv(p);
    if (code == 0xA0 || code == 0xA1) {
        if (payload.empty() || payload.size() % 16)
            return status(SwLength);
        payload = Cipher(p.kenc, false).cbcEncrypt(payload, iv);
    } else if (code == 0xA2 || code == 0xA3) {
        if (payload.empty() || payload.size() % 16)
            return status(SwLength);
    } else if ((code >= 0xB0 && code <= 0xB3) || (code >= 0xB6 && code <= 0xB9)) {
        if (payload.size() != 4)
            return status(SwLength);
        payload.push_back(0x80);
        payload.resize(16, 0);
        payload = Cipher(p.kenc, false).cbcEncrypt(payload, iv);
    } else if (code == 0xB4 || code == 0xB5 || code == 0xC2 || code == 0xC3) {
        if (!payload.empty())
            return status(SwLength);
    } else {
        return status(SwData);
    }
    const Bytes input = cat(cat(cat(Bytes{code}, u16(p.w)), p.ti), cat(slice(a.data, 1, header - 1), payload));
    p.writeCommand = code;
    return {cat(payload, mac8(p.kmac, input)), SwOk};
}

// Step 1: 0xFF 0xFF PPS1 and RndRC, answered with the reader's MAC. Step 2
// (8 bytes): the card's MAC.
Reply proximity(MifareSamAV2::State&, Channel& c, const Apdu& a)
{
    PlusSession& p = sessionOf(c);
    if (!p.open)
        return status(SwConditions);
    if (a.p2 != 0 || a.p1 > 1)
        return status(SwP1P2);
    if (a.data.size() == 8 && !a.hasLe) {
        const Bytes input = cat(Bytes{0x90}, p.proximity);
        const bool ok = !p.proximity.empty() && mac8(p.kmac, input) == a.data;
        p.proximity.clear();
        return status(ok ? SwOk : SwAuthFailed);
    }
    if (a.data.size() < 17 || !a.hasLe)
        return status(SwLength);
    p.proximity = cat(Bytes{a.data[2]}, slice(a.data, 3, 14));
    return {mac8(p.kmac, cat(Bytes{0xFD}, p.proximity)), SwMore};
}

// --- Key entries ------------------------------------------------------------

bool twoKeyEntry(uint16_t set)
{
    const uint16_t type = set & MifareSamAV2::KeyTypeMask;
    return type == uint16_t(KeyType::ThreeKey3DES) || type == uint16_t(KeyType::AES192);
}
constexpr uint16_t MifareKeyType = 0x10;

// P1 entry, P2 program mask (bits 7, 6, 5: key A, B, C with its version;
// bits 4..0: the settings). Data: keys (3 × 16 or 2 × 24), DF AID, DF key
// number, change key number and version, counter reference, SET (2),
// versions A, B, C, and the extended SET (61 bytes); 60 bytes without the
// extended SET, or 67 with the SAM's UID behind them, on generation 1.
Reply writeKeyEntry(MifareSamAV2::State& s, Channel&, const Apdu& a)
{
    const Bytes& b = a.data;
    if (b.size() != 61 && !(s.generation == 1 && (b.size() == 60 || b.size() == 67)))
        return status(SwLength);
    if (a.p1 >= MifareSamAV2::KeyEntries)
        return status(SwP1P2);
    programKeyEntry(s, a.p1, a.p2, b);
    return status(SwOk);
}

// Data: key number, key version. Only entries whose extended SET allows it.
Reply exportKey(MifareSamAV2::State& s, Channel&, const Apdu& a)
{
    if (a.data.size() != 2 || !a.hasLe)
        return status(SwLength);
    if (a.p1 != 0 || a.p2 != 0)
        return status(SwP1P2);
    auto found = s.findKey(a.data[0], a.data[1]);
    if (auto* sw = std::get_if<uint16_t>(&found))
        return status(*sw);
    auto& [entry, key] = std::get<1>(found);
    if (!(entry->extSet & 0x08) || (entry->set & MifareSamAV2::KeyTypeMask) == MifareKeyType)
        return status(SwConditions);
    return {key, SwOk};
}

// Data: key number, key version, key type (0x0A key A, 0x0B key B) of a
// MIFARE entry whose SET bit 0 allows the dump.
Reply mifareKey(MifareSamAV2::State& s, Channel&, const Apdu& a)
{
    if (a.data.size() != 3 || !a.hasLe)
        return status(SwLength);
    if (a.p1 != 0 || a.p2 != 0)
        return status(SwP1P2);
    if (a.data[2] != 0x0A && a.data[2] != 0x0B)
        return status(SwData);
    auto found = s.findKey(a.data[0], a.data[1]);
    if (auto* sw = std::get_if<uint16_t>(&found))
        return status(*sw);
    auto& [entry, key] = std::get<1>(found);
    if ((entry->set & MifareSamAV2::KeyTypeMask) != MifareKeyType)
        return status(SwKeyRef);
    if (!(entry->set & 0x01))
        return status(SwConditions);
    return {slice(key, a.data[2] == 0x0A ? 0 : 8, 6), SwOk};
}

} // namespace

void programKeyEntry(MifareSamAV2::State& s, uint8_t number, uint8_t mask, const Bytes& b)
{
    MifareSamAV2::KeyEntry& e = s.keys[number];
    const uint16_t set = uint16_t(b[55] | b[56] << 8);
    const bool two = twoKeyEntry(set);
    const size_t keyLength = two ? 24 : 16;
    for (size_t slot = 0; slot < (two ? 2u : 3u); ++slot) {
        if (!(mask & (0x80 >> slot)))
            continue;
        e.keys[slot].value = slice(b, slot * keyLength, keyLength);
        e.keys[slot].version = b[57 + slot];
    }
    if (mask & 0x1F) {
        e.dfAid = uint32_t(b[48] << 16 | b[49] << 8 | b[50]);
        e.dfKeyNo = b[51];
        e.keyNoCEK = b[52];
        e.keyVCEK = b[53];
        e.refNoKUC = b[54];
        e.set = set;
        e.extSet = b.size() == 61 ? b[60] : 0;
    }
    if (two)
        e.keys[2] = {};
}

namespace {

const CommandRow plusRows[] = {
    {0xC1, {&writeKeyEntry, false}},
    {0xD6, {&exportKey, false}},
    {0xC5, {&mifareKey, false}},
    {0xA3, {&plusAuthenticate, false}},
    {0x33, {&readProtect, false}},
    {0x34, {&writeProtect, false}},
    {0xFE, {&proximity, false}},
};

} // namespace

std::span<const CommandRow> plusCommands() { return plusRows; }

} // namespace sim::samsim
