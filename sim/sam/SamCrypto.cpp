/*
 * Builds chaining, MACs and key diversification for the simulated SAM on top of OpenSSL's ECB
 * ciphers. Cipher data goes through ecb, while CBC and send mode do their XORing here, one block
 * at a time. cmac and diversify each pad a message and pass it to cmacPadded, telling it whether
 * padding was added. A Cipher holds no chaining state: the caller owns the iv, and cbcEncrypt,
 * cbcDecrypt and sendModeEncrypt update it in place for the next call.
 */
#include "sam/SamCrypto.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace sim::samcrypto {

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Left shift of a block by one bit with the CMAC reduction constant.
Bytes subkeyShift(const Bytes& in) {
    Bytes out(in.size());
    uint8_t carry = 0;
    // Runs from the last byte to the first, so each byte's top bit moves into the byte before it:
    // 0x01 0x80 becomes 0x03 0x00.
    for (size_t i = in.size(); i-- > 0;) {
        out[i] = static_cast<uint8_t>((in[i] << 1) | carry);
        carry = in[i] >> 7;
    }
    // The bit shifted out at the front is folded back into the last byte, with the constant for
    // 16-byte or 8-byte blocks.
    if (in[0] & 0x80)
        out.back() ^= in.size() == 16 ? 0x87 : 0x1B;
    return out;
}

} // namespace

// Takes a key of any length; ecb is where a wrong length is refused.
Cipher::Cipher(Bytes key, bool des) : m_key(std::move(key)), m_des(des) {}

bool Cipher::valid() const {
    return m_key.size() == 16 || m_key.size() == 24;
}

// Returns an empty vector for a bad key length, a partial block or an OpenSSL failure, and also
// for empty input.
Bytes Cipher::ecb(const Bytes& data, bool encrypt) const {
    if (!valid() || data.size() % blockSize() != 0)
        return {};
    const EVP_CIPHER* type = nullptr;
    Bytes key = m_key;
    if (m_des) {
        // Two-key 3DES is three-key 3DES with K3 = K1; DES has K1 = K2.
        if (key.size() == 16)
            key.insert(key.end(), m_key.begin(), m_key.begin() + 8);
        type = EVP_des_ede3_ecb();
    } else {
        type = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_192_ecb();
    }
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), type, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
        return {};
    // With padding on, decryption would hold back the last block until a final call, which is not
    // made here.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(data.size() + blockSize());
    int len = 0;
    if (!data.empty() && EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) != 1)
        return {};
    out.resize(static_cast<size_t>(len));
    return out;
}

Bytes Cipher::encryptBlocks(const Bytes& data) const { return ecb(data, true); }
Bytes Cipher::decryptBlocks(const Bytes& data) const { return ecb(data, false); }

// The iv must be one block long, because xorBytes cuts to the shorter input and ecb refuses a
// partial block. Trailing bytes short of a block are ignored.
Bytes Cipher::cbcEncrypt(const Bytes& data, Bytes& iv) const {
    const size_t bs = blockSize();
    Bytes out;
    for (size_t i = 0; i + bs <= data.size(); i += bs) {
        iv = encryptBlocks(xorBytes(slice(data, i, bs), iv));
        out.insert(out.end(), iv.begin(), iv.end());
    }
    return out;
}

Bytes Cipher::cbcDecrypt(const Bytes& data, Bytes& iv) const {
    const size_t bs = blockSize();
    Bytes out;
    for (size_t i = 0; i + bs <= data.size(); i += bs) {
        Bytes block = slice(data, i, bs);
        Bytes plain = xorBytes(decryptBlocks(block), iv);
        out.insert(out.end(), plain.begin(), plain.end());
        // The next block needs this ciphertext, so iv changes only after it has been used for
        // plain.
        iv = block;
    }
    return out;
}

Bytes Cipher::sendModeEncrypt(const Bytes& data, Bytes& iv) const {
    const size_t bs = blockSize();
    Bytes out;
    for (size_t i = 0; i + bs <= data.size(); i += bs) {
        iv = decryptBlocks(xorBytes(slice(data, i, bs), iv));
        out.insert(out.end(), iv.begin(), iv.end());
    }
    return out;
}

Bytes Cipher::cmacPadded(const Bytes& blocks, bool padded) const {
    const size_t bs = blockSize();
    if (blocks.empty() || blocks.size() % bs != 0)
        return {};
    Bytes k1 = subkeyShift(encryptBlocks(Bytes(bs, 0)));
    // K1 marks a message that filled its last block, K2 one that was padded, so the two cannot
    // give the same MAC by having equal bytes.
    Bytes subkey = padded ? subkeyShift(k1) : k1;
    Bytes msg = blocks;
    for (size_t i = 0; i < bs; ++i)
        msg[msg.size() - bs + i] ^= subkey[i];
    Bytes iv(bs, 0);
    // The ciphertext is dropped; the MAC is the last block, which cbcEncrypt leaves in iv.
    cbcEncrypt(msg, iv);
    return iv;
}

Bytes Cipher::cmac(const Bytes& data, const Bytes& iv) const {
    const size_t bs = blockSize();
    Bytes msg = data;
    bool padded = msg.empty() || msg.size() % bs != 0;
    if (padded) {
        msg.push_back(0x80);
        // Rounds up to whole blocks: with AES, 20 bytes plus 0x80 make 21 and grow to 32, and an
        // empty message becomes one block.
        msg.resize((msg.size() + bs - 1) / bs * bs, 0);
    }
    // Starting the chain from iv is the same as XORing iv into block one.
    for (size_t i = 0; i < bs && i < iv.size(); ++i)
        msg[i] ^= iv[i];
    return cmacPadded(msg, padded);
}

Bytes diversify(const Cipher& master, const Bytes& m) {
    const size_t bs = master.blockSize();
    const size_t inputSize = 2 * bs; // AN10922 pads D to two blocks
    // One byte is kept for the constant, so m may have 1 to 31 bytes for AES and 1 to 15 for DES.
    if (m.empty() || m.size() > inputSize - 1)
        return {};
    auto mac = [&](uint8_t constant) {
        Bytes d{constant};
        d.insert(d.end(), m.begin(), m.end());
        // An m of the greatest length fills both blocks with its constant, so nothing is added and
        // K1 is used.
        bool padded = d.size() < inputSize;
        if (padded) {
            d.push_back(0x80);
            d.resize(inputSize, 0);
        }
        return master.cmacPadded(d, padded);
    };
    const size_t keyLen = master.key().size();
    if (!master.isDes()) {
        if (keyLen == 16)
            return mac(0x01);
        // Two 16-byte MACs are folded into 24 bytes: the first half of a, the second half of a
        // XORed with the first half of b, then the second half of b.
        Bytes a = mac(0x11), b = mac(0x12);
        Bytes out = slice(a, 0, 8);
        Bytes mid = xorBytes(slice(a, 8, 8), slice(b, 0, 8));
        out.insert(out.end(), mid.begin(), mid.end());
        out.insert(out.end(), b.begin() + 8, b.end());
        return out;
    }
    // Each DES MAC gives 8 bytes, so two make a 16-byte key and three a 24-byte key.
    if (keyLen == 16)
        return cat(mac(0x21), mac(0x22));
    return cat(cat(mac(0x31), mac(0x32)), mac(0x33));
}

// Without a final XOR, running on over the appended CRC brings the register to zero. Empty input
// gives FF FF FF FF.
Bytes crc32(const Bytes& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
            static_cast<uint8_t>(crc >> 24)};
}

Bytes crc16(const Bytes& data) {
    uint16_t crc = 0x6363;
    for (uint8_t b : data) {
        // These two steps and the shifts below handle eight bits at once, without a table. Empty
        // input gives 63 63.
        b = static_cast<uint8_t>(b ^ (crc & 0xFF));
        b = static_cast<uint8_t>(b ^ (b << 4));
        crc = static_cast<uint16_t>((crc >> 8) ^ (b << 8) ^ (b << 3) ^ (b >> 4));
    }
    return {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)};
}

Bytes randomBytes(std::size_t n) {
    Bytes out(n);
    if (n > 0)
        RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

Bytes rotateLeft(const Bytes& data, size_t n) {
    if (data.empty())
        return data;
    // Comes after the empty check, which prevents a modulo by zero. Rotating 1 2 3 4 by 5 is
    // rotating by 1 and gives 2 3 4 1.
    n %= data.size();
    Bytes out(data.begin() + static_cast<long>(n), data.end());
    out.insert(out.end(), data.begin(), data.begin() + static_cast<long>(n));
    return out;
}

Bytes xorBytes(const Bytes& a, const Bytes& b) {
    Bytes out(std::min(a.size(), b.size()));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = a[i] ^ b[i];
    return out;
}

Bytes cat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes slice(const Bytes& data, size_t from, size_t count) {
    if (from >= data.size())
        return {};
    // Callers may pass the full size as count to mean the rest: 10 bytes from 8 with count 10 give
    // 2. Subtracting first keeps from + count from overflowing.
    count = std::min(count, data.size() - from);
    return Bytes(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + count));
}

} // namespace sim::samcrypto
