#pragma once
// Block-cipher helpers of the simulated SAM, built on OpenSSL only.
// Every function works on whole blocks and raw bytes: no padding is added or
// removed unless a function says so.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::samcrypto {

using Bytes = std::vector<uint8_t>;

// A block cipher chosen by its key: 16 or 24 bytes with des=true are 2-key
// or 3-key 3DES (8-byte blocks; a 16-byte key with equal halves is DES),
// otherwise 16 or 24 bytes are AES-128 or AES-192 (16-byte blocks).
class Cipher {
public:
    Cipher(Bytes key, bool des);

    size_t blockSize() const { return m_des ? 8 : 16; }
    bool isDes() const { return m_des; }
    const Bytes& key() const { return m_key; }
    bool valid() const;

    Bytes encryptBlocks(const Bytes& data) const; // ECB
    Bytes decryptBlocks(const Bytes& data) const; // ECB

    // CBC with the chaining value carried in iv (updated to the last
    // ciphertext block).
    Bytes cbcEncrypt(const Bytes& data, Bytes& iv) const;
    Bytes cbcDecrypt(const Bytes& data, Bytes& iv) const;
    // DESFire native "send mode": y_i = D(x_i XOR y_(i-1)); the card
    // recovers x_i = E(y_i) XOR y_(i-1). Chaining value carried in iv.
    Bytes sendModeEncrypt(const Bytes& data, Bytes& iv) const;

    // CMAC (SP 800-38B) whose CBC chain starts from iv instead of zeros,
    // as the DESFire EV1 secure messaging uses it. Zero iv: plain CMAC.
    Bytes cmac(const Bytes& data, const Bytes& iv) const;
    // CMAC over a message that the caller has already padded to whole
    // blocks, with the subkey chosen by the caller (NXP AN10922).
    Bytes cmacPadded(const Bytes& blocks, bool padded) const;

private:
    Bytes ecb(const Bytes& data, bool encrypt) const;
    Bytes m_key;
    bool m_des;
};

// NXP AN10922 key diversification of key (its cipher as in Cipher) with the
// diversification input m. Returns an empty vector when m is too long.
Bytes diversify(const Cipher& master, const Bytes& m);

// DESFire EV1 CRC32 (IEEE polynomial, initial value all ones, no final XOR),
// least significant byte first.
Bytes crc32(const Bytes& data);
// CRC_A of ISO/IEC 14443-3 (initial 0x6363), least significant byte first.
Bytes crc16(const Bytes& data);

Bytes randomBytes(std::size_t n);
Bytes rotateLeft(const Bytes& data, size_t n);
Bytes xorBytes(const Bytes& a, const Bytes& b); // length of the shorter
Bytes cat(const Bytes& a, const Bytes& b);
Bytes slice(const Bytes& data, size_t from, size_t count);

} // namespace sim::samcrypto
