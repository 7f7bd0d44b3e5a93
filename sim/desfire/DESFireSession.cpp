/*
 * Runs the card's side of mutual authentication and then protects the data of later commands.
 * begin sends an encrypted random number and keeps the exchange in m_pending; finish checks the
 * reader's answer and derives the session keys. From then on m_kind decides, through comm, how
 * wrap and unwrap treat a payload. EV2 MACs also depend on the transaction identifier and on
 * m_counter, so advance may be called only after the answer to a command has been wrapped.
 */
#include "desfire/DESFireSession.h"

#include "desfire/DESFireFiles.h"
#include "sam/SamCrypto.h"

namespace sim::desfire {

using namespace samcrypto;

namespace {

// A 3-key 3DES key counts as DES here too; this is the flag that Cipher takes as its second
// argument.
bool isDesKey(KeyType t) { return t != KeyType::AES; }

Cipher cipherOf(const Key& k) { return Cipher(k.value, isDesKey(k.type)); }

// True when both 8-byte halves are equal apart from the lowest bit of each byte, which is the DES
// parity bit and has no effect on encryption. Needs a key of at least 16 bytes.
bool singleDes(const Bytes& k) {
    for (size_t i = 0; i < 8; ++i)
        if ((k[i] & 0xFE) != (k[i + 8] & 0xFE))
            return false;
    return true;
}

// EV1 session keys from the two random numbers.
Bytes sessionKey(AuthKind kind, const Key& key, const Bytes& a, const Bytes& b) {
    // The first 8 bytes are the same for every kind. The rest depends on the key: AES gives 16
    // bytes in total, 3-key 3DES 24, and 2-key 3DES 16. A single DES key repeats the first half,
    // so the session key acts as single DES too.
    Bytes first = cat(slice(a, 0, 4), slice(b, 0, 4));
    if (kind == AuthKind::AES)
        return cat(first, cat(slice(a, 12, 4), slice(b, 12, 4)));
    if (key.type == KeyType::TDES3K)
        return cat(first, cat(cat(slice(a, 6, 4), slice(b, 6, 4)), cat(slice(a, 12, 4), slice(b, 12, 4))));
    if (singleDes(key.value))
        return cat(first, first);
    return cat(first, cat(slice(a, 4, 4), slice(b, 4, 4)));
}

// EV2 session vector (NXP AN12196).
Bytes sessionVector(const Bytes& prefix, const Bytes& a, const Bytes& b) {
    // With the 6-byte prefix this makes 6 + 2 + 6 + 10 + 8 = 32 bytes, two full AES blocks for the
    // CMAC.
    Bytes sv = cat(prefix, slice(a, 0, 2));
    sv = cat(sv, xorBytes(slice(a, 2, 6), slice(b, 0, 6)));
    return cat(cat(sv, slice(b, 6, 10)), slice(a, 8, 8));
}

// Fills with zeros up to the next full block: 9 bytes become 16, while 8 stay 8.
Bytes padTo(Bytes b, size_t block) {
    b.resize((b.size() + block - 1) / block * block, 0);
    return b;
}

} // namespace

// m_keyNo may stay as it is, because keyNo() returns -1 while m_kind is None.
void Session::reset() {
    m_pending.reset();
    m_kind = AuthKind::None;
    m_sessionKey.clear();
    m_macKey.clear();
    m_ti.clear();
    m_counter = 0;
}

// Resets first, so even a refused attempt ends the session that was open. Each command accepts
// only matching key types: 0x0A takes TDES, 0x1A takes TDES or TDES3K, and 0xAA and 0x71 take AES.
Session::Answer Session::begin(uint8_t command, uint8_t keyNo, const Key& key) {
    reset();
    const bool aesCommand = command == 0xAA || command == 0x71;
    if ((command == 0x0A && key.type != KeyType::TDES) || (command == 0x1A && key.type == KeyType::AES) ||
        (aesCommand && key.type != KeyType::AES))
        return {AuthenticationError, {}};
    const Cipher c = cipherOf(key);
    const size_t rndLength = key.type == KeyType::TDES ? 8 : 16;
    Pending p{command, keyNo, key, m_random(rndLength), Bytes(c.blockSize(), 0)};
    // cbcEncrypt leaves the last cipher block in p.iv. For 0x1A and 0xAA that is kept, since
    // finish continues the same chain.
    Bytes challenge = command == 0x0A ? c.encryptBlocks(p.rndB) : c.cbcEncrypt(p.rndB, p.iv);
    if (command == 0x71)
        p.iv.assign(16, 0); // every EV2 step starts from a zero IV
    m_pending = p;
    return {AdditionalFrame, challenge};
}

// Call only while authenticating() is true, as m_pending is dereferenced unchecked. It is cleared
// before any test, so a wrong answer can't be retried against the same challenge and needs a new
// begin.
Session::Answer Session::finish(const Bytes& data) {
    Pending p = *m_pending;
    m_pending.reset();
    const Cipher c = cipherOf(p.key);
    const size_t n = p.rndB.size();
    if (data.size() != 2 * n)
        return {LengthError, {}};
    Bytes plain;
    if (p.command == 0x0A) {
        // Legacy send mode: x_i = E(y_i) XOR y_(i-1).
        Bytes previous(8, 0);
        for (size_t i = 0; i < data.size(); i += 8) {
            Bytes y = slice(data, i, 8);
            plain = cat(plain, xorBytes(c.encryptBlocks(y), previous));
            previous = y;
        }
    } else {
        plain = c.cbcDecrypt(data, p.iv);
    }
    const Bytes rndA = slice(plain, 0, n);
    // The reader proves it knows the key by returning RndB rotated left by one byte: 01 02 .. 08
    // must come back as 02 .. 08 01. Session state is set only after this test.
    if (slice(plain, n, n) != rotateLeft(p.rndB, 1))
        return {AuthenticationError, {}};

    m_keyNo = p.keyNo;
    if (p.command == 0x71) {
        m_ti = m_random(4);
        Bytes iv(16, 0);
        // The plain answer is 4 bytes of TI, 16 of rotated RndA and 12 zeros, 32 in all.
        Bytes answer = c.cbcEncrypt(cat(cat(m_ti, rotateLeft(rndA, 1)), Bytes(12, 0)), iv);
        m_macKey = c.cmac(sessionVector({0x5A, 0xA5, 0x00, 0x01, 0x00, 0x80}, rndA, p.rndB), Bytes(16, 0));
        m_sessionKey = c.cmac(sessionVector({0xA5, 0x5A, 0x00, 0x01, 0x00, 0x80}, rndA, p.rndB), Bytes(16, 0));
        m_counter = 0;
        m_kind = AuthKind::EV2;
        return {Ok, answer};
    }
    m_kind = p.command == 0x0A ? AuthKind::Native : p.command == 0x1A ? AuthKind::ISO : AuthKind::AES;
    m_sessionKey = sessionKey(m_kind, p.key, rndA, p.rndB);
    Bytes answer = p.command == 0x0A ? c.encryptBlocks(rotateLeft(rndA, 1)) : c.cbcEncrypt(rotateLeft(rndA, 1), p.iv);
    return {Ok, answer};
}

// Sessions without secure messaging, and EV2 with an enciphered file, give Unsupported. Plain
// files stay plain in any session.
Comm Session::comm(uint8_t fileComm) const {
    if (fileComm == 0)
        return Comm::Plain;
    if (m_kind == AuthKind::Native)
        return fileComm == 1 ? Comm::NativeMac : Comm::NativeEnc;
    if (m_kind == AuthKind::EV2)
        return fileComm == 1 ? Comm::EV2Mac : Comm::Unsupported;
    return Comm::Unsupported;
}

size_t Session::wireLength(Comm comm, size_t n) const {
    switch (comm) {
    case Comm::NativeMac:
        return n + 4;
    case Comm::NativeEnc:
        // Two CRC bytes are added, then the sum is rounded up to 8: n = 6 gives 8, n = 7 gives 16.
        return (n + 2 + 7) / 8 * 8;
    case Comm::EV2Mac:
        return n + 8;
    default:
        return n;
    }
}

Bytes Session::nativeMac(const Bytes& data) const {
    Bytes iv(8, 0);
    // Only the chaining value matters: after the call iv holds the last cipher block, whose first
    // 4 bytes are the MAC.
    Cipher(m_sessionKey, true).cbcEncrypt(padTo(data, 8), iv);
    return slice(iv, 0, 4);
}

std::optional<Bytes> Session::unwrap(Comm comm, const Bytes& wire, size_t n) const {
    // An exact length is required first, so the slices below stay within the data.
    if (wire.size() != wireLength(comm, n))
        return std::nullopt;
    if (comm == Comm::NativeMac) {
        Bytes data = slice(wire, 0, n);
        return nativeMac(data) == slice(wire, n, 4) ? std::optional(data) : std::nullopt;
    }
    if (comm == Comm::NativeEnc) {
        const Cipher c(m_sessionKey, true);
        Bytes plain, previous(8, 0);
        for (size_t i = 0; i < wire.size(); i += 8) {
            Bytes y = slice(wire, i, 8);
            plain = cat(plain, xorBytes(c.encryptBlocks(y), previous));
            previous = y;
        }
        Bytes data = slice(plain, 0, n);
        Bytes rest = slice(plain, n + 2, plain.size());
        // The padding has to be zeros as well as the CRC correct; the CRC covers only the n data
        // bytes.
        if (slice(plain, n, 2) != crc16(data) || rest != Bytes(rest.size(), 0))
            return std::nullopt;
        return data;
    }
    if (comm == Comm::EV2Mac)
        return slice(wire, 0, n); // the command MAC is checked over the whole command
    return wire;
}

Bytes Session::wrap(Comm comm, const Bytes& plain) const {
    if (comm == Comm::NativeMac)
        return cat(plain, nativeMac(plain));
    if (comm == Comm::NativeEnc) {
        Bytes iv(8, 0);
        return Cipher(m_sessionKey, true).cbcEncrypt(padTo(cat(plain, crc16(plain)), 8), iv);
    }
    if (comm == Comm::EV2Mac)
        return cat(plain, responseMac(plain));
    return plain;
}

// Shortens the 16-byte CMAC to the 8 bytes at indices 1, 3, .. 15.
Bytes Session::ev2Mac(const Bytes& input) const {
    Bytes full = Cipher(m_macKey, false).cmac(input, Bytes(16, 0));
    Bytes odd;
    for (size_t i = 1; i < full.size(); i += 2)
        odd.push_back(full[i]);
    return odd;
}

// Uses the counter before the command, low byte first, while responseMac uses the one after it.
// With m_counter at 5, the command is checked with 05 00 and the answer is signed with 06 00.
bool Session::checkCommandMac(uint8_t command, const Bytes& body, const Bytes& mac) const {
    if (m_kind != AuthKind::EV2)
        return false;
    Bytes input{command, static_cast<uint8_t>(m_counter), static_cast<uint8_t>(m_counter >> 8)};
    return ev2Mac(cat(cat(input, m_ti), body)) == mac;
}

Bytes Session::responseMac(const Bytes& data) const {
    // The cast makes 65535 wrap to 0, as m_counter does. The leading 0x00 in the input stands for
    // the success status.
    const uint16_t next = static_cast<uint16_t>(m_counter + 1);
    Bytes input{0x00, static_cast<uint8_t>(next), static_cast<uint8_t>(next >> 8)};
    return ev2Mac(cat(cat(input, m_ti), data));
}

} // namespace sim::desfire
